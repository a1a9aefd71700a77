#include "options.h"

#include <cstdlib>
#include <cstring>

namespace vboard {

const char* const USAGE =
    "Usage: vboard [OPTION]... [--] PROGRAM [ARGUMENT]...\n"
    "Run PROGRAM against a modelled Super I/O controller instead of the hardware.\n"
    "\n"
    "  --state FILE            keep the registers in FILE (created if missing), so\n"
    "                          later runs see what earlier ones wrote; concurrent\n"
    "                          vboard processes on one FILE share one controller\n"
    "  --set ADDR:LDN:REG=VAL  set a register before PROGRAM starts (hexadecimal;\n"
    "                          LDN g for the global registers below 30), e.g.\n"
    "                          --set 2e:7:ed=ff --set 2e:g:20=b4; repeatable\n"
    "  --absent ADDR           no controller at ADDR (2e or 4e)\n"
    "  --refuse-ioperm WHICH   refuse every ioperm request (all), or those whose\n"
    "                          range covers the hexadecimal port WHICH; repeatable\n"
    "  --trace FILE            append one line per ioperm/iopl call, port access\n"
    "                          and violation to FILE\n"
    "  --dump FILE             after PROGRAM ends, write the registers that are not\n"
    "                          0 and the configuration mode of each controller\n"
    "  --help                  show this help and exit\n"
    "\n"
    "vboard exits with PROGRAM's status, or 128+N if signal N killed it.\n"
    "Its own errors: 125 (bad option or state file), 126 (PROGRAM cannot be\n"
    "run), 127 (PROGRAM not found).\n";

namespace {

constexpr unsigned PORT_MAX = 0xFFFF;

// Reads the value of option argv[i] and moves i onto it; null when missing.
const char* Option_Value(int argc, char** argv, int& i, std::string& error)
{
    if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value (see --help)";
        return nullptr;
    }
    return argv[++i];
}

// One option at argv[i] (moving i past its value); false with `error` set.
bool Parse_Option(int argc, char** argv, int& i, Options& o, std::string& error)
{
    const std::string a = argv[i];
    if (a != "--state" && a != "--trace" && a != "--dump" && a != "--set" && a != "--absent" &&
        a != "--refuse-ioperm") {
        error = "unknown option " + a + " (see --help)";
        return false;
    }
    const char* v = Option_Value(argc, argv, i, error);
    if (v == nullptr) {
        return false;
    }
    if (a == "--state") {
        o.state_path = v;
    } else if (a == "--trace") {
        o.trace_path = v;
    } else if (a == "--dump") {
        o.dump_path = v;
    } else if (a == "--set") {
        Register_Setting s{};
        if (!Parse_Setting(v, s, error)) {
            return false;
        }
        o.settings.push_back(s);
    } else if (a == "--absent") {
        int chip = 0;
        if (!Parse_Chip_Address(v, chip)) {
            error = std::string("--absent ") + v + ": the address must be 2e or 4e";
            return false;
        }
        o.absent[chip] = true;
    } else {
        unsigned port = 0;
        if (std::strcmp(v, "all") == 0) {
            o.refuse_all = true;
        } else if (Parse_Hex(v, PORT_MAX, port)) {
            o.refused_ports.push_back(static_cast<std::uint16_t>(port));
        } else {
            error = std::string("--refuse-ioperm ") + v + ": expected all or a hexadecimal port";
            return false;
        }
    }
    return true;
}

} // namespace

Parse_Result Parse_Options(int argc, char** argv)
{
    Parse_Result r;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.rfind("--", 0) != 0) {
            break;
        }
        if (a == "--help") {
            r.outcome = Parse_Outcome::help;
            return r;
        }
        if (!Parse_Option(argc, argv, i, r.options, r.error)) {
            r.outcome = Parse_Outcome::invalid;
            return r;
        }
    }
    if (i >= argc) {
        r.outcome = Parse_Outcome::invalid;
        r.error = "no program to run (see --help)";
        return r;
    }
    r.options.program = argv + i;
    return r;
}

bool Parse_Hex(const char* text, unsigned max, unsigned& value)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    if (*text == '\0' || std::strlen(text) > 4) {
        return false;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 16);
    if (*end != '\0' || n > max || *text == '-' || *text == '+' || *text == ' ') {
        return false;
    }
    value = static_cast<unsigned>(n);
    return true;
}

bool Parse_Chip_Address(const char* text, int& chip)
{
    unsigned address = 0;
    if (!Parse_Hex(text, PORT_MAX, address)) {
        return false;
    }
    chip = sio_model::Chip_Of_Port(static_cast<std::uint16_t>(address));
    return chip >= 0 && address == sio_model::CHIP_INDEX_PORTS[chip];
}

bool Parse_Setting(const char* text, Register_Setting& setting, std::string& error)
{
    // ADDR:LDN:REG=VALUE
    const std::string s(text);
    const auto c1 = s.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    const auto eq = c2 == std::string::npos ? c2 : s.find('=', c2 + 1);
    if (eq == std::string::npos) {
        error = "--set " + s + ": expected ADDR:LDN:REG=VALUE, e.g. 2e:7:ed=ff";
        return false;
    }
    const std::string addr = s.substr(0, c1);
    const std::string ldn = s.substr(c1 + 1, c2 - c1 - 1);
    const std::string reg = s.substr(c2 + 1, eq - c2 - 1);
    const std::string value = s.substr(eq + 1);
    unsigned n = 0;
    if (!Parse_Chip_Address(addr.c_str(), setting.chip)) {
        error = "--set " + s + ": the address must be 2e or 4e";
        return false;
    }
    const bool global = ldn == "g" || ldn == "G";
    if (!global && !Parse_Hex(ldn.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the logical device must be g or 0 to ff";
        return false;
    }
    setting.ldn = static_cast<std::uint8_t>(global ? 0 : n);
    if (!Parse_Hex(reg.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the register must be 0 to ff";
        return false;
    }
    setting.reg = static_cast<std::uint8_t>(n);
    if (global != (setting.reg < sio_model::GLOBAL_REG_COUNT)) {
        error =
            "--set " + s + ": registers below 30 are global (g), 30 and above belong to a device";
        return false;
    }
    if (!Parse_Hex(value.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the value must be 0 to ff";
        return false;
    }
    setting.value = static_cast<std::uint8_t>(n);
    return true;
}

} // namespace vboard
