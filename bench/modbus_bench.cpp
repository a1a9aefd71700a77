// Read-request rate and latency over loopback, for bench/modbus.sh.
//
//   modbus_bench serve PORT SECONDS      a bare libmodbus server: one thread,
//                                        select(), modbus_receive/modbus_reply
//                                        over an in-memory map like the face's
//   modbus_bench load PORT CLIENTS REQUESTS
//                                        CLIENTS libmodbus clients at once, each
//                                        REQUESTS reads (discrete inputs 0-7 and
//                                        input registers 0-1 in turn); prints
//                                        "requests=N seconds=S rate=R p50_us=A p99_us=B"
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Serve(int port, int seconds)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    // Coils from 0 (40), discrete inputs from 0 (17), one holding register and 32 input registers,
    // so the load's reads of inputs 0-7 and input registers 0-1 fall inside the map.
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 40, 0, 17, 0, 1, 0, 32);
    const int listener = modbus_tcp_listen(ctx, 32);
    if (listener < 0) {
        std::fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    // Flushed at once so that a script reading a pipe sees the server listening before any load
    // starts.
    std::printf("port %d\n", port);
    std::fflush(stdout);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int top = listener;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (Clock::now() < end) {
        fd_set ready = all;
        // A 100 ms timeout wakes the loop when there is no traffic, so the deadline is checked at
        // least that often. select() rewrites `ready` and `tv`, hence the fresh copies each pass.
        timeval tv{0, 100000};
        if (select(top + 1, &ready, nullptr, nullptr, &tv) <= 0) {
            continue;
        }
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready)) {
                continue;
            }
            if (fd == listener) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const int client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
                // A descriptor at or beyond FD_SETSIZE cannot go into an fd_set, so it is never
                // watched.
                if (client >= 0 && client < FD_SETSIZE) {
                    FD_SET(client, &all);
                    top = std::max(top, client);
                }
                continue;
            }
            // The one context serves every client in turn by being pointed at the ready socket.
            modbus_set_socket(ctx, fd);
            const int n = modbus_receive(ctx, request);
            if (n > 0) {
                map->tab_input_bits[0] = 1;
                map->tab_input_registers[1] = 0xF0;
                modbus_reply(ctx, request, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}

int Load(int port, int clients, int requests)
{
    // Each thread writes only its own latency vector and failure count, both sized before any
    // thread starts, so no locking is needed and no element moves.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<int> failures(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            auto& mine = latencies[static_cast<std::size_t>(k)];
            mine.reserve(static_cast<std::size_t>(requests));
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            modbus_set_response_timeout(ctx, 5, 0);
            if (modbus_connect(ctx) != 0) {
                // A client that cannot connect counts all its requests as failed and adds no
                // latencies.
                failures[static_cast<std::size_t>(k)] = requests;
                modbus_free(ctx);
                return;
            }
            std::uint8_t bits[8];
            std::uint16_t registers[2];
            for (int i = 0; i < requests; ++i) {
                const auto t0 = Clock::now();
                // Even requests read discrete inputs 0-7, odd ones input registers 0-1. Failed
                // requests are timed too.
                const int rc = i % 2 == 0 ? modbus_read_input_bits(ctx, 0, 8, bits)
                                          : modbus_read_input_registers(ctx, 0, 2, registers);
                const auto t1 = Clock::now();
                if (rc < 0) {
                    ++failures[static_cast<std::size_t>(k)];
                }
                mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The wall time spans thread start, connects and closes, so the rate includes their cost.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    int failed = 0;
    for (const int f : failures) {
        failed += f;
    }
    // Nearest rank from below: with 1000 latencies, p50 is element floor(0.5*999)=499 and p99 is
    // element floor(0.99*999)=989.
    const auto at = [&all](double q) {
        return all.empty() ? 0.0
                           : all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))];
    };
    std::printf("requests=%zu failed=%d seconds=%.3f rate=%.0f p50_us=%.1f p99_us=%.1f\n",
                all.size(), failed, seconds, static_cast<double>(all.size()) / seconds, at(0.50),
                at(0.99));
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
        return Serve(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "load") == 0) {
        return Load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: modbus_bench serve PORT SECONDS | load PORT CLIENTS REQUESTS\n");
    return 2;
}
