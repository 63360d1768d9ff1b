// The stop-and-wait master users would otherwise pick: libmodbus's RTU
// master, reading holding registers from libmodbus's own RTU server across a
// pseudo-terminal pair.  A pty carries characters at once, so the server
// models the line: it holds each answer for the request's character time,
// the station latency and the answer's character time, then writes it.  A
// master that sends one request and waits for its answer sees exactly the
// round trip of a paced full-duplex line.
#include <errno.h>
#include <modbus.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "benchmarks.h"
#include "figures.h"
#include "raw_pty.h"

namespace bench {
namespace {

constexpr int kRegisters = 2;  // as the zar_pelt device read: two words
constexpr int kAnswerChars = 5 + 2 * kRegisters;  // address, function, count, data, CRC

struct Modbus {
    modbus_t* context = nullptr;
    explicit Modbus(modbus_t* c) : context(c)
    {
        if (!context) throw std::runtime_error(std::string("libmodbus: ") + modbus_strerror(errno));
    }
    ~Modbus() { modbus_free(context); }
    Modbus(const Modbus&) = delete;
    Modbus& operator=(const Modbus&) = delete;
};

// Serves requests on the pty's master side until the other side closes.
void serve(int master, const char* name, double baud, double latency)
{
    Modbus server(modbus_new_rtu(name, static_cast<int>(baud), 'N', 8, 1));
    modbus_set_slave(server.context, 1);
    modbus_set_socket(server.context, master);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 100, 0);
    for (int i = 0; i < 100; ++i) mapping->tab_registers[i] = static_cast<uint16_t>(150 + i);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (true) {
        int length = modbus_receive(server.context, query);
        if (length < 0) {
            if (errno == EMBBADCRC || errno == EMBBADDATA) continue;
            break;  // the master has gone
        }
        if (length == 0) continue;
        const double hold = (length + kAnswerChars) * 10 / baud + latency;
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
        modbus_reply(server.context, query, length, mapping);
    }
    modbus_mapping_free(mapping);
}

}  // namespace

StopAndWaitPoint measure_stop_and_wait(double baud, double latency_ms, double seconds)
{
    RawPty pty = open_raw_pty();
    const int master = pty.master;
    const char* name = pty.name.c_str();

    StopAndWaitPoint point;
    {
        Modbus client(modbus_new_rtu(name, static_cast<int>(baud), 'N', 8, 1));
        modbus_set_slave(client.context, 1);
        modbus_set_response_timeout(client.context, 2, 0);
        if (modbus_connect(client.context) != 0)
            throw std::runtime_error(std::string("libmodbus cannot open ") + name + ": " + modbus_strerror(errno));
        ::close(pty.slave);  // the master's own descriptor keeps the pty open
        std::thread server(serve, master, name, baud, latency_ms / 1000);
        // However the measurement ends (a throw too), the client closes its
        // side, which ends the server's loop, and the server is joined: a
        // thread still joinable when it goes ends the program.
        struct Ending {
            Modbus& client;
            std::thread& server;
            ~Ending()
            {
                modbus_close(client.context);
                server.join();
            }
        } ending{client, server};

        uint16_t registers[kRegisters];
        const double warm_up = 0.2;
        double start = now_seconds();
        double first = 0, last = 0;
        long counted = 0;
        while (true) {
            if (modbus_read_registers(client.context, 20, kRegisters, registers) != kRegisters) {
                if (++point.failed > 10) throw std::runtime_error("libmodbus reads keep failing");
                continue;
            }
            const double t = now_seconds();
            if (t - start < warm_up) continue;
            if (counted++ == 0) first = t;
            last = t;
            if (t - first >= seconds) break;
        }
        point.tps = counted > 1 ? (counted - 1) / (last - first) : 0;
    }
    ::close(master);
    point.request_chars = 8;
    point.answer_chars = kAnswerChars;
    return point;
}

}  // namespace bench
