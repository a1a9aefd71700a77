// The configured directions and initial levels, applied at the first start
// of the daemon in each boot only: a restart within the same boot leaves the
// pins as they are. The boot's identity is kept in runtime_dir/boot_id.
#pragma once

#include <string>

#include "config.h"

struct zr4dido;

namespace zr4::didod {

class Boot_Defaults {
public:
    Boot_Defaults() = default;
    ~Boot_Defaults();
    Boot_Defaults(const Boot_Defaults&) = delete;
    Boot_Defaults& operator=(const Boot_Defaults&) = delete;

    // Decides whether this is the first start in this boot (and opens the
    // file that will say it was) while privileges last; false, logged,
    // when the start must fail.
    bool Prepare(const std::string& runtime_dir);
    // Applies them, after privileges are dropped, when Prepare() found this
    // the first start; false, logged, when that failed.
    bool Apply(zr4dido* board, const Config& config);

private:
    std::string boot_id_;
    int stamp_fd_ = -1; // open while boot defaults are to be applied
};

} // namespace zr4::didod
