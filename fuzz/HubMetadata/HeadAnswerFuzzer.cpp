// Bytes as the header block of the answer to a HEAD request for a file's metadata, served from a
// loopback socket: the first byte picks the status line, the rest are header lines. Reading the
// metadata either fails with the client's own errors or gives metadata whose etag lost its quotes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Hub/HttpClient.h"
#include "Hub/HubApi.h"
#include "Hub/HubRepo.h"

namespace {

// Every run stores a complete answer in one long-lived HeadServer, then asks the HubApi for a
// file's metadata, which makes the client connect to that server and parse the bytes. The server
// runs on its own thread, and the answer, guarded by a mutex, is what the two threads hand over.
// The answer must be set before the request starts, or the client would get the one of the
// previous run. HubClientError and NetworkError are normal outcomes; another standard exception,
// or a quote left at either end of the etag, aborts.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Answers every connection with the current head, then closes it.
class HeadServer {
public:
    HeadServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and several
        // fuzzers can run at once; getsockname then reads the chosen port back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("cannot open the loopback server");
        port_ = ntohs(address.sin_port);
        // The thread starts only after listen has succeeded and the port is known. Being detached,
        // it uses this object until the process ends, so the object must never be destroyed.
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }

    void setAnswer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            // Reading stops at the blank line that ends the request head. The size test bounds a
            // request that never sends one; it is made before each read, so the text can pass
            // 65536 by at most one buffer.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer;
            {
                // The lock covers only the copy, so a slow client cannot hold up setAnswer.
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                // send may take only part of the data, hence the loop over the rest. MSG_NOSIGNAL
                // turns a connection closed by the client into an error return, where a SIGPIPE
                // would kill the fuzzer.
                const ssize_t put = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

HeadServer& server() {
    // Allocated and never deleted, so that the detached thread does not touch a destroyed object
    // while the process exits.
    static auto* instance = new HeadServer();
    return *instance;
}

const Hub::HubApi& hub() {
    static const Hub::HubApi instance(std::filesystem::temp_directory_path(), std::string("secret"),
                                      "http://127.0.0.1:" + std::to_string(server().port()), false, false);
    return instance;
}

// The entry with 100 Continue holds an interim answer followed by a final status line, so the
// fuzzer's headers belong to the second one. The redirect entries let the input supply a Location
// header.
constexpr std::string_view statusLines[] = {
    "HTTP/1.1 200 OK\r\n",
    "HTTP/1.1 302 Found\r\n",
    "HTTP/1.1 307 Temporary Redirect\r\n",
    "HTTP/1.1 301 Moved Permanently\r\n",
    "HTTP/1.1 206 Partial Content\r\n",
    "HTTP/1.1 404 Not Found\r\n",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
    "HTTP/1.0 200 OK\r\n",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The remainder keeps the index inside the table: byte 9 modulo 8 entries gives 1, the 302
    // line.
    const std::string_view status = statusLines[data[0] % std::size(statusLines)];
    const std::string_view headers(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first line break ends the last header line and the second gives the blank line that
    // closes the block, whatever the input holds.
    server().setAnswer(std::string(status) + std::string(headers) + "\r\n\r\n");

    const std::string url = Hub::HubApi::resolveURL(
        hub().endpoint(), Hub::Repo("org/model", Hub::RepoType::models), "main", "model.bin");
    Hub::HubApi::FileMetadata metadata;
    try {
        metadata = hub().getFileMetadata(url);
    } catch (const Hub::HubClientError&) {
        return 0;
    } catch (const Hub::NetworkError&) {
        return 0;
    } catch (const std::exception& error) {
        fail(std::string("a foreign error: ") + error.what());
    }

    if (const auto& etag = metadata.etag) {
        // Testing the back as well catches a weak etag such as W/"abc" that lost only its prefix
        // or only its first quote. A missing or empty etag is accepted.
        if (!etag->empty() && (etag->front() == '"' || etag->back() == '"'))
            fail("the etag keeps its quotes");
    }
    (void)Hub::HubApi::normalizeEtag(metadata.etag);
    return 0;
}
