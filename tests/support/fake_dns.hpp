/*
 * Serves DNS over UDP from a background thread for as long as the object lives. The constructor
 * binds the socket and only then starts serve(), which polls, decodes one question, looks the name
 * up and builds the reply on a copy of the query's own bytes. Table, descriptor and port are set
 * before the thread starts, so the query counter is the one value updated while both threads run,
 * and it is atomic.
 */
#pragma once
// A name server on 127.0.0.1 for tests: answers A and AAAA questions from a
// table, answers "no such name" for names it does not know, and stays silent
// for names marked so. It keeps the resolver's traffic on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quelvane::test {

class FakeDns {
public:
    struct Answer {
        std::vector<std::string> V4, V6;
        bool Silent = false;
    };

    explicit FakeDns(std::map<std::string, Answer> table) : table_(std::move(table)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The bind asked for port 0, so the kernel chose a free one; it is read back here for
        // address().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~FakeDns() {
        // A waiting serve() notices the stop once its 50 ms poll ends; joining before the close
        // keeps it from using a closed descriptor.
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int queries() const { return queries_; }

private:
    void serve(std::stop_token stop) {
        unsigned char q[512];
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 17) continue;
            // Counted before the lookup, so silent names, unknown names and retries count too.
            ++queries_;
            // The question: labels from offset 12, then type and class.
            size_t pos = 12;
            std::string name;
            while (pos < static_cast<size_t>(n) && q[pos] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + pos + 1), q[pos]);
                pos += q[pos] + 1u;
            }
            // pos is on the name's closing zero byte: 1 for it, 2 for the type, 2 for the class.
            // For "ab.c" pos ends at 17 and the question at 22.
            size_t questionEnd = pos + 5;
            if (questionEnd > static_cast<size_t>(n)) continue;
            int qtype = q[pos + 1] << 8 | q[pos + 2];
            auto it = table_.find(name);
            if (it != table_.end() && it->second.Silent) continue;

            std::vector<unsigned char> r(q, q + questionEnd);
            r[2] = 0x81;                                     // response, recursion desired
            r[3] = it == table_.end() ? 0x83 : 0x80;         // recursion available; NXDOMAIN when unknown
            r[8] = r[9] = r[10] = r[11] = 0;                 // no authority or additional records
            std::vector<std::string> none;
            const auto& addrs = it == table_.end() ? none : (qtype == 28 ? it->second.V6 : it->second.V4);
            r[6] = 0;
            // A known name without addresses of the asked family, or asked for another type, gets
            // a success reply with zero answers.
            r[7] = static_cast<unsigned char>(qtype == 1 || qtype == 28 ? addrs.size() : 0);
            if (qtype == 1 || qtype == 28)
                for (const auto& a : addrs) {
                    unsigned char bytes[16];
                    int family = qtype == 28 ? AF_INET6 : AF_INET;
                    ::inet_pton(family, a.c_str(), bytes);
                    unsigned char len = qtype == 28 ? 16 : 4;
                    // 0xc0 0x0c points back to the name at offset 12; then come type, class 1, a
                    // TTL of 5 seconds and the data length.
                    unsigned char rr[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 5, 0, len};
                    r.insert(r.end(), rr, rr + sizeof rr);
                    r.insert(r.end(), bytes, bytes + len);
                }
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    std::map<std::string, Answer> table_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> queries_{0};
    std::jthread thread_;
};

}  // namespace quelvane::test
