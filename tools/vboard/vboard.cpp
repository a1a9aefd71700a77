// vboard: runs a program as its traced child and stands in for the board's
// Super I/O controller.
//
// ioperm and iopl never reach the kernel: a seccomp filter hands them to
// vboard, which answers them and remembers the granted ports per thread.
// Without real permission every IN/OUT faults; vboard decodes the faulting
// instruction, carries it out on the controller model, steps over it and
// lets the program go on. Accesses to ports the program holds no permission
// for, and I/O wider than a byte, are delivered as the fault they are.
//
// Without a program it changes (--set, --pin) or shows (--show) the
// controller kept in a state file.
//
// The parts: options (command line), board_store (the registers, in memory
// or in a shared state file), stimulus (--set and --pin), tracer (the traced
// processes and their stops), port_access (ioperm/iopl and the faulting
// IN/OUT), io_decode (the instruction at a fault), reports (--dump, --show),
// trace_log (--trace).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VBOARD_VERSION
#error "VBOARD_VERSION must be defined by the build"
#endif

#include "board_store.h"
#include "options.h"
#include "port_access.h"
#include "reports.h"
#include "stimulus.h"
#include "trace_log.h"
#include "tracer.h"

namespace {

[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "vboard: %s\n", message.c_str());
    std::exit(vboard::STATUS_VBOARD_ERROR);
}

// Opens --dump's file before anything runs, so that a file that cannot be
// written stops vboard before the program, not after it.
std::FILE* Open_Dump_File(const char* path)
{
    std::FILE* out = std::fopen(path, "we");
    if (out == nullptr) {
        Fail(std::string("cannot write ") + path + ": " + std::strerror(errno));
    }
    return out;
}

void Write_Dump_File(std::FILE* out, const char* path, const vboard::Port_Machine& m)
{
    {
        const vboard::Store_Lock lock(m.store);
        vboard::Write_Dump(out, m.board);
    }
    if (std::fclose(out) != 0) {
        Fail(std::string("cannot write ") + path + ": " + std::strerror(errno));
    }
}

// Prints the pins as ZR4_DIDO -all would, and with `wires` each pin's
// wire and latch, under the store's lock.
void Show_Pins(const vboard::Port_Machine& m, bool wires)
{
    const vboard::Store_Lock lock(m.store);
    vboard::Write_Pin_Report(stdout, m.board);
    if (wires) {
        vboard::Write_Wire_Report(stdout, m.board);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const vboard::Parse_Result parsed = vboard::Parse_Options(argc, argv);
    switch (parsed.outcome) {
    case vboard::Parse_Outcome::help: std::fputs(vboard::USAGE, stdout); return 0;
    case vboard::Parse_Outcome::version: std::puts("vboard (ZR4_DIDO) " VBOARD_VERSION); return 0;
    case vboard::Parse_Outcome::invalid: Fail(parsed.error);
    case vboard::Parse_Outcome::run: break;
    }
    const vboard::Options& o = parsed.options;

    std::string error;
    if (o.trace_path != nullptr && !vboard::Open_Trace(o.trace_path, error)) {
        Fail(error);
    }
    std::FILE* dump = o.dump_path != nullptr ? Open_Dump_File(o.dump_path) : nullptr;

    vboard::Port_Machine m;
    m.policy.refuse_all = o.refuse_all;
    m.policy.refused_ports = o.refused_ports;
    m.x32 = vboard::Kernel_Runs_X32();
    if (!vboard::Open_Board_Store(m.store, o.state_path, o.all_zero, error)) {
        Fail(error);
    }
    m.board.state = m.store.state;
    m.board.wires = true;
    for (int c = 0; c < sio_model::CHIP_COUNT; ++c) {
        m.board.present[c] = !o.absent[c];
    }
    {
        const vboard::Store_Lock lock(m.store);
        vboard::Apply_Stimulus(*m.store.state, o.settings, o.pins, sio_model::Monotonic_Ns());
    }
    int status = 0;
    if (o.program != nullptr) {
        status = vboard::Run_Traced(m, o.program);
    }
    if (dump != nullptr) {
        Write_Dump_File(dump, o.dump_path, m);
    }
    if (o.show) {
        Show_Pins(m, o.show_wires);
    }
    return status;
}
