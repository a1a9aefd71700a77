#include "dido_cli.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "dido_status.h"
#include "gpio_pins.h"
#include "number.h"
#include "sio_config.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

// The pin, direction and level of the command being carried out,
// process-wide (the in-process tests set them back to 0 between cases).
int gpio_pin = 0;
int gpio_dir = 0;
int gpio_level = 0;

namespace {

const char* const DISPLAY_NAME = "ZR4 DIDO Utility";
const char* const VERSION_TEXT = ZR4_DIDO_VERSION;

const char* const USAGE_LINES[] = {
    "===========================================================",
    "Options:",
    "  -h, -?       : Help information.",
    "  -get n       : Get GPIO PIN n status. n = 01~04 or 11~14",
    "  -set n in    : Set GPIO PIN n as input. n = 01~04 or 11~14",
    "  -set n out v : Set GPIO PIN n as output, and value = v (1 or 0).",
    "  -all         : Show all DIDO status.",
    "\nExample:",
    "  1. Get GPI2 status,",
    "       ZR4_DIDO -get 12",
    "  2. Set GPO4 to high,",
    "       ZR4_DIDO -set 04 out 1",
    "  3. Change GPO1 as input pin,",
    "       ZR4_DIDO -set 01 in",
    "  4. Show all DIDO status",
    "       ZR4_DIDO -all",
    nullptr,
};

// What the library blocks around each call, blocked here around the whole
// command (zr4dido(3), "Signals").
constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

// Entries of the command line, counted with the program's name.
constexpr int GET_ENTRIES = 3;
constexpr int SET_MODE_ENTRIES = 4;
constexpr int SET_VALUE_ENTRIES = 5;

// A pin number no table holds: what a pin operand that is not a whole
// number stands for, so that the pin services reject it.
constexpr int NO_PIN = 0;

bool Same(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}

// Optional leading white space and sign, as strtol(3) takes them, within
// the signed 32-bit range.
bool Parse_Whole_Number(const char* text, int* value)
{
    const std::optional<long> number = zr4::common::Parse_Number(
        text, INT_MIN, INT_MAX, zr4::common::Number_Syntax::blanks_and_sign);
    if (!number) {
        return false;
    }
    *value = static_cast<int>(*number);
    return true;
}

int Pin_Operand(const char* text)
{
    int pin = NO_PIN;
    return Parse_Whole_Number(text, &pin) ? pin : NO_PIN;
}

int Run_Get(int argc, const char* const argv[])
{
    if (argc != GET_ENTRIES) {
        return Invalid_Parameters();
    }
    gpio_pin = Pin_Operand(argv[2]);
    const int status = Get_GPIO_Status(gpio_pin, &gpio_dir, &gpio_level);
    if (status == 0) {
        std::printf("GP%02d : %s  %s\n", gpio_pin, gpio_dir != 0 ? "Input(1)" : "Output(0)",
                    gpio_level != 0 ? "High(1)" : "Low(0)");
    }
    return status;
}

// Checks the operand count, the mode word and the value before the pin
// reaches the pin services; nothing is written unless all are sound.
int Run_Set(int argc, const char* const argv[])
{
    if (argc < SET_MODE_ENTRIES) {
        return Invalid_Parameters();
    }
    const char* mode = argv[3];
    if (Same(mode, "in")) {
        gpio_dir = 1;
        gpio_level = 0;
    } else if (Same(mode, "out")) {
        int value = 0;
        if (argc < SET_VALUE_ENTRIES || !Parse_Whole_Number(argv[4], &value)) {
            return Invalid_Parameters();
        }
        gpio_dir = 0;
        gpio_level = value > 0 ? 1 : 0;
    } else {
        return Invalid_Parameters();
    }
    gpio_pin = Pin_Operand(argv[2]);
    return Set_GPIO_Status(gpio_pin, gpio_dir, gpio_level);
}

// Chip identification at both configuration addresses. Permission for
// 0x4E/0x4F is held only around the second read.
int Run_Test()
{
    std::uint16_t id = 0;
    zr4dido_chip_id(GPIO_Controller(), ZR4DIDO_BOARD_INDEX_PORT, &id);
    std::printf("ID(0x2E)= %04X\n", id);
    if (zr4dido_chip_id(GPIO_Controller(), ZR4DIDO_OTHER_INDEX_PORT, &id) != 0) {
        std::fflush(stdout);
        return Permission_Refused("Read_Chip_ID");
    }
    std::printf("ID(0x4E)= %04X\n", id);
    return STATUS_DONE;
}

// The command word and its operands, once the controller is set up. Every
// recognised command ends with the release; an unrecognised word keeps the
// permission until the process ends.
int Run_Command(int argc, const char* const argv[])
{
    const char* command = argv[1];
    int status = STATUS_DONE;
    if (Same(command, "-get")) {
        status = Run_Get(argc, argv);
    } else if (Same(command, "-set")) {
        status = Run_Set(argc, argv);
    } else if (Same(command, "-all")) {
        status = Show_All_Status();
    } else if (Same(command, "-test")) {
        status = Run_Test();
    } else {
        return Unknown_Argument();
    }
    Release_GPIO_Controller();
    return status;
}

} // namespace

void Show_Usage()
{
    std::printf("\n\n %s V%s\n", DISPLAY_NAME, VERSION_TEXT);
    for (const char* const* line = USAGE_LINES; *line != nullptr; ++line) {
        std::puts(*line);
    }
}

int Dispatch_Command(int argc, const char* const argv[])
{
    if (argc <= 1 || Same(argv[1], "-?") || Same(argv[1], "-h")) {
        Show_Usage();
        return STATUS_USAGE;
    }
    if (Init_GPIO_Controller() != 0) {
        return STATUS_NO_PERMISSION;
    }
    // From here to the release no signal that ends or stops the process can
    // cut a cycle short (the library covered the enable cycle). One that
    // arrives meanwhile takes its effect afterwards, once what the command
    // printed is out.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal : STOP_SIGNALS) {
        sigaddset(&stop_signals, signal);
    }
    sigset_t saved{};
    sigprocmask(SIG_BLOCK, &stop_signals, &saved);
    const int status = Run_Command(argc, argv);
    std::fflush(stdout);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return status;
}
