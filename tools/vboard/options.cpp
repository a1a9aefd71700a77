/*
 * Turns vboard's argument vector into a Parse_Result. Parse_Options walks the options in order and
 * hands each to Parse_Option, which takes its value through Option_Value and checks it with
 * Parse_Setting, Parse_Pin, Parse_Wave or Parse_Hex. Help and version end the walk at once; a bad
 * option ends it with outcome invalid and a one-line error. Whatever follows the options is
 * PROGRAM; without one, Check_Without_Program allows only work on a state file.
 */
#include "options.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "number.h"
#include "zr4dido.h"

namespace vboard {

// The ranges and forms given here (pins, frequency, count, duty, register split at 30) are the
// ones the parsers below enforce and repeat in their error texts, so a change to one needs the
// same change to the other.
const char* const USAGE =
    "Usage: vboard [OPTION]... [--] PROGRAM [ARGUMENT]...\n"
    "  or:  vboard --state FILE [--set ...]... [--pin ...]... [--wave ...]...\n"
    "              [--show | --show-wires]\n"
    "Run PROGRAM against a modelled Super I/O controller instead of the hardware.\n"
    "Without PROGRAM, change or show the controller kept in FILE (under its lock,\n"
    "so while another vboard runs a program on it).\n"
    "\n"
    "  --state FILE            keep the registers in FILE (created if missing), so\n"
    "                          later runs see what earlier ones wrote; concurrent\n"
    "                          vboard processes on one FILE share one controller\n"
    "  --set ADDR:LDN:REG=VAL  set a register before PROGRAM starts (hexadecimal;\n"
    "                          LDN g for the global registers below 30), e.g.\n"
    "                          --set 2e:7:ed=ff --set 2e:g:20=b4; repeatable\n"
    "  --pin PIN=in:LEVEL      make pin PIN (01-04, 11-14) an input whose wire\n"
    "                          is driven to LEVEL (0 low, 1 high), or with out:\n"
    "  --pin PIN=out:LEVEL     an output whose latch drives LEVEL; PIN=LEVEL sets\n"
    "  --pin PIN=LEVEL         the wire of an input or the latch of an output and\n"
    "                          keeps the direction; repeatable, after every --set\n"
    "  --wave PIN=HZ[:COUNT[:DUTY]]\n"
    "                          drive pin PIN's wire with a square wave of HZ\n"
    "                          hertz (0.1 to 10000, up to 3 decimals), high for\n"
    "                          DUTY percent of each period (1-99, default 50),\n"
    "                          from now on for COUNT periods and then low\n"
    "                          (without COUNT: until a --pin on PIN); kept in\n"
    "                          the state file; keeps the direction; repeatable\n"
    "  --show                  print the eight pins as ZR4_DIDO -all reports them\n"
    "                          (after PROGRAM ends, when there is one)\n"
    "  --show-wires            the same, then each pin's wire (driven from\n"
    "                          outside) and output latch (written by programs),\n"
    "                          and a line for each wire that is a wave\n"
    "  --all-zero              a board created now starts with every register 0\n"
    "                          instead of as the firmware leaves it (01-04\n"
    "                          outputs driving low, 11-14 inputs, wires low)\n"
    "  --absent ADDR           no controller at ADDR (2e or 4e)\n"
    "  --refuse-ioperm WHICH   refuse every ioperm request (all), or those whose\n"
    "                          range covers the hexadecimal port WHICH; repeatable\n"
    "  --trace FILE            append one line per ioperm/iopl call, port access\n"
    "                          and violation to FILE\n"
    "  --dump FILE             after PROGRAM ends, write the registers that are not\n"
    "                          0 and the configuration mode of each controller\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "vboard exits with PROGRAM's status, or 128+N if signal N killed it.\n"
    "Its own errors: 125 (bad option or state file), 126 (PROGRAM cannot be\n"
    "run), 127 (PROGRAM not found).\n";

namespace {

// Port numbers are 16-bit; Parse_Hex's four-digit limit already keeps values within this.
constexpr unsigned PORT_MAX = 0xFFFF;

// Reads the value of option argv[i] and moves i onto it; null when missing.
const char* Option_Value(int argc, char** argv, int& i, std::string& error)
{
    // The option is the last argument, so there is nothing to take: with argc 3 and "--state" at i
    // 2, i + 1 is 3.
    if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value (see --help)";
        return nullptr;
    }
    // Moving i onto the value lets the caller's ++i step past it, so a value such as "-x" is never
    // read as an option.
    return argv[++i];
}

// One option at argv[i] (moving i past its value); false with `error` set.
bool Parse_Option(int argc, char** argv, int& i, Options& o, std::string& error)
{
    const std::string a = argv[i];
    if (a == "--all-zero") {
        o.all_zero = true;
        return true;
    }
    if (a == "--show-wires") {
        o.show = true;
        o.show_wires = true;
        return true;
    }
    if (a == "--show") {
        o.show = true;
        return true;
    }
    // Unknown options are refused before Option_Value runs, so the error names the option itself
    // rather than complaining about a missing value.
    if (a != "--state" && a != "--trace" && a != "--dump" && a != "--set" && a != "--pin" &&
        a != "--wave" && a != "--absent" && a != "--refuse-ioperm") {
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
    } else if (a == "--pin" || a == "--wave") {
        Pin_Setting p{};
        // --pin and --wave share one vector so that their order on the command line survives; a
        // later --pin can then end an earlier wave on the same pin.
        if (!(a == "--pin" ? Parse_Pin(v, p, error) : Parse_Wave(v, p, error))) {
            return false;
        }
        o.pins.push_back(p);
    } else if (a == "--absent") {
        int chip = 0;
        if (!Parse_Chip_Address(v, chip)) {
            error = std::string("--absent ") + v + ": the address must be 2e or 4e";
            return false;
        }
        // Giving the same address twice only sets the flag again.
        o.absent[chip] = true;
    } else {
        unsigned port = 0;
        // Repeated ports are pushed as given; "all" and a list can be combined, and refuse_all
        // then decides.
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

// PIN of --pin and --wave: 1-4 or 11-14, with or without a leading 0, as
// ZR4_DIDO takes it; its index in the pin map, or -1.
int Pin_Index(const std::string& number)
{
    // The length check keeps "011" or "0011" out even though they are numerically valid; 1, 01, 11
    // and 14 pass to zr4dido_pin_index, which decides whether the number is a pin.
    const std::optional<long> parsed =
        number.size() <= 2 ? zr4::common::Parse_Number(number, 0, 99) : std::nullopt;
    return parsed ? zr4dido_pin_index(static_cast<int>(*parsed)) : -1;
}

// A decimal of up to 3 places ("2.5", "1000", "0.125") in thousandths, up to
// `max`; nullopt for anything else.
std::optional<std::uint64_t> Parse_Thousandths(const std::string& text, std::uint64_t max)
{
    constexpr std::size_t PLACES = 3;
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // The digit check also rejects signs, which stoull would accept, and a second dot, which lands
    // in the fraction; the nine-digit limit keeps whole times 1000 far below uint64 overflow.
    if (whole.empty() || fraction.size() > PLACES ||
        (dot != std::string::npos && fraction.empty()) || whole.size() > 9 ||
        (whole + fraction).find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // Padding to three places makes "2.5" become 2 * 1000 + 500 = 2500 and "1000" become 1000000;
    // ".5" and "5." were already refused.
    fraction.resize(PLACES, '0');
    const std::uint64_t value = std::stoull(whole) * 1000 + std::stoull(fraction);
    return value <= max ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// Without a program, vboard only changes or shows a state file.
bool Check_Without_Program(const Options& o, std::string& error)
{
    // --wave also lands in pins, so it counts as asked; --all-zero counts too, since it shapes a
    // state file created now.
    const bool asked = !o.settings.empty() || !o.pins.empty() || o.show || o.all_zero;
    // These options only affect a running program, so with no program they would be silently
    // ignored; they are refused instead.
    const bool for_a_program = o.trace_path != nullptr || o.dump_path != nullptr || o.absent[0] ||
                               o.absent[1] || o.refuse_all || !o.refused_ports.empty();
    if (!asked || for_a_program) {
        error = "no program to run (see --help)";
        return false;
    }
    if (o.state_path == nullptr) {
        error = "without a program, --set, --pin, --wave and --show need --state FILE";
        return false;
    }
    return true;
}

} // namespace

Parse_Result Parse_Options(int argc, char** argv)
{
    Parse_Result r;
    // Starts at 1 to skip the program name in argv[0].
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // "--" ends the options, so a PROGRAM whose name starts with '-' can still be run.
        if (a == "--") {
            ++i;
            break;
        }
        // A lone "-" or any word without a leading dash is taken as PROGRAM.
        if (a.size() < 2 || a[0] != '-') {
            break;
        }
        // Help and version win even if later arguments are invalid; options before them are parsed
        // and may already have failed.
        if (a == "--help" || a == "-h") {
            r.outcome = Parse_Outcome::help;
            return r;
        }
        if (a == "--version") {
            r.outcome = Parse_Outcome::version;
            return r;
        }
        if (!Parse_Option(argc, argv, i, r.options, r.error)) {
            r.outcome = Parse_Outcome::invalid;
            return r;
        }
    }
    if (i < argc) {
        // Points into argv, which the language guarantees ends with a null entry at argv[argc], so
        // the list is null-terminated without copying.
        r.options.program = argv + i;
    } else if (!Check_Without_Program(r.options, r.error)) {
        r.outcome = Parse_Outcome::invalid;
    }
    return r;
}

bool Parse_Hex(const char* text, unsigned max, unsigned& value)
{
    // When text is "0", text[1] is the terminator, so this read stays inside the string.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    // At most four digits, so strtoul cannot overflow; a bare "0x" leaves an empty string and
    // fails here.
    if (*text == '\0' || std::strlen(text) > 4) {
        return false;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 16);
    // strtoul skips leading spaces and takes a sign, so these checks refuse " 2e", "-1" and "+1"
    // that it would otherwise read.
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
    // Only the address listed in CHIP_INDEX_PORTS for the chip found is accepted, not any other
    // port Chip_Of_Port assigns to that chip.
    return chip >= 0 && address == sio_model::CHIP_INDEX_PORTS[chip];
}

bool Parse_Setting(const char* text, Register_Setting& setting, std::string& error)
{
    // ADDR:LDN:REG=VALUE
    const std::string s(text);
    // A missing separator leaves npos, which carries forward so eq is npos as well. For
    // "2e:7:ed=ff", c1 is 2, c2 is 4 and eq is 7, which gives "2e", "7", "ed" and "ff".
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
    // Global registers are stored with LDN 0; the register number alone then marks them as global.
    setting.ldn = static_cast<std::uint8_t>(global ? 0 : n);
    if (!Parse_Hex(reg.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the register must be 0 to ff";
        return false;
    }
    setting.reg = static_cast<std::uint8_t>(n);
    // The LDN form must match the register's range: "2e:g:20" and "2e:7:ed" pass, while "2e:7:20"
    // and "2e:g:30" fail.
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

bool Parse_Pin(const char* text, Pin_Setting& pin, std::string& error)
{
    // PIN=in:LEVEL, PIN=out:LEVEL or PIN=LEVEL; PIN is 1-4 or 11-14, with
    // or without a leading 0, as ZR4_DIDO takes it.
    const std::string s(text);
    const std::string prefix = "--pin " + s + ": ";
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
        error = prefix + "expected PIN=in:LEVEL, PIN=out:LEVEL or PIN=LEVEL, e.g. 11=in:1";
        return false;
    }
    std::string value = s.substr(eq + 1);
    pin.index = Pin_Index(s.substr(0, eq));
    if (pin.index < 0) {
        error = prefix + "the pin must be 01-04 or 11-14";
        return false;
    }
    pin.direction = Pin_Direction::keep;
    // rfind with position 0 tests for a prefix only.
    if (value.rfind("in:", 0) == 0 || value.rfind("out:", 0) == 0) {
        pin.direction = value[0] == 'i' ? Pin_Direction::input : Pin_Direction::output;
        value.erase(0, value.find(':') + 1);
    } else if (value.find_first_not_of("0123456789") != std::string::npos) {
        error = prefix + "expected PIN=in:LEVEL, PIN=out:LEVEL or PIN=LEVEL, e.g. 11=in:1";
        return false;
    }
    if (value != "0" && value != "1") {
        error = prefix + "the level must be 0 or 1";
        return false;
    }
    pin.level = value == "1" ? 1 : 0;
    return true;
}

bool Parse_Wave(const char* text, Pin_Setting& pin, std::string& error)
{
    // PIN=HZ[:COUNT[:DUTY]]; an empty COUNT is none, so PIN=HZ::DUTY works.
    constexpr long MAX_COUNT = 0xFFFFFFFF;
    const std::string s(text);
    const std::string prefix = "--wave " + s + ": ";
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
        error = prefix + "expected PIN=HZ[:COUNT[:DUTY]], e.g. 11=10:100:50";
        return false;
    }
    pin.index = Pin_Index(s.substr(0, eq));
    if (pin.index < 0) {
        error = prefix + "the pin must be 01-04 or 11-14";
        return false;
    }
    std::string fields[3];
    std::size_t n = 0;
    // Splits on colons into at most three fields, with n ending at the index of the last one.
    // "11=10:100:50" gives "10", "100" and "50" with n 2; a fourth colon-separated field reaches n
    // 3 and is refused.
    for (std::size_t from = eq + 1;; ++n) {
        const auto colon = s.find(':', from);
        if (n == 3) {
            error = prefix + "expected PIN=HZ[:COUNT[:DUTY]], e.g. 11=10:100:50";
            return false;
        }
        fields[n] = s.substr(from, colon == std::string::npos ? colon : colon - from);
        if (colon == std::string::npos) {
            break;
        }
        from = colon + 1;
    }
    const std::optional<std::uint64_t> millihertz =
        Parse_Thousandths(fields[0], sio_model::WAVE_MAX_MILLIHERTZ);
    // Parse_Thousandths caps only the top of the range, so the lower limit is checked here: 10 Hz
    // is 10000 millihertz, and 0.05 Hz is 50, which is too low.
    if (!millihertz || *millihertz < sio_model::WAVE_MIN_MILLIHERTZ) {
        error = prefix + "the frequency must be 0.1 to 10000 Hz, with up to 3 decimals";
        return false;
    }
    // An empty count gives 0, meaning the wave runs until changed, so "11=10::40" has no count and
    // a duty of 40.
    const std::optional<long> count = fields[1].empty()
                                          ? std::optional<long>(0)
                                          : zr4::common::Parse_Number(fields[1], 1, MAX_COUNT);
    if (!count) {
        error = prefix + "the count must be 1 to 4294967295 periods (none: until changed)";
        return false;
    }
    const std::optional<long> duty = fields[2].empty()
                                         ? std::optional<long>(WAVE_DEFAULT_DUTY)
                                         : zr4::common::Parse_Number(fields[2], 1, WAVE_MAX_DUTY);
    // A trailing colon with no duty ("11=10:100:") is refused, while a duty that is left out
    // altogether takes the default.
    if (!duty || (n == 2 && fields[2].empty())) {
        error = prefix + "the duty must be 1 to 99 (percent of each period high)";
        return false;
    }
    // A wave keeps the pin's direction, and level is unused for it; wave_millihertz being non-zero
    // is what sets it apart from a --pin.
    pin.direction = Pin_Direction::keep;
    pin.level = 0;
    pin.wave_millihertz = *millihertz;
    pin.wave_count = static_cast<std::uint32_t>(*count);
    pin.wave_duty_percent = static_cast<std::uint8_t>(*duty);
    return true;
}

} // namespace vboard
