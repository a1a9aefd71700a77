// A participant in zr4-didod's event loop that also hears of the pins: the
// poller, the socket server, the Modbus face. After every poll of the pins
// each source gets the edges found.
#pragma once

#include <vector>

#include "event_source.h"
#include "pin_access.h"

namespace zr4::didod {

class Pin_Source : public loop::Event_Source {
public:
    // After each poll of the pins, with the debounced edges it found (often
    // none); the new snapshot is already Latest().
    virtual void Polled(const std::vector<Edge>& /*edges*/, Millis /*now*/) {}
};

} // namespace zr4::didod
