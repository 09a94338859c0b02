#pragma once

// The transfer layer below the HTTP client: one process-wide thread drives
// every transfer through libcurl's multi interface and reports what happens
// through a callback. Nothing here suspends; the coroutine side lives in
// http_client.cpp. libcurl itself stays inside curl_transfer.cpp.

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/http_status.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace ralo_runtime::detail {

class Transfer;

// The status and headers of the final response (interim 1xx answers are
// skipped).
struct ResponseHead {
    std::uint16_t status = 0;
    Headers headers;
    HttpVersion version = HttpVersion::Unknown;
};

// The transfer is over: `error` holds the transport's one-line text when it
// failed. Not reported for transfers that were aborted.
struct TransferEnd {
    std::optional<std::string> error;
};

// What the driver thread reports, in this order: one head, body chunks, one
// end (a failure may come without a head).
using TransferEvent = std::variant<ResponseHead, std::string, TransferEnd>;
using TransferSink = std::function<void(TransferEvent)>;

// The shared state of a streaming request body: the writer appends, the
// driver thread reads. A read that finds no data pauses the upload; the next
// write resumes it.
class UploadState {
public:
    // False when the body can take no more data (finished, aborted, or the
    // transfer is over).
    bool write(std::string data);
    void finish();
    void abort();

    // Driver side.
    static constexpr std::size_t kPause = static_cast<std::size_t>(-1);
    static constexpr std::size_t kAbort = static_cast<std::size_t>(-2);
    std::size_t read(char* out, std::size_t capacity);
    void attach(std::weak_ptr<Transfer> transfer);
    void close();

private:
    // Sets `flag` (finished_ or aborted_) unless the body already ended, and
    // wakes a transfer paused for want of data so it reads the end.
    void end(bool& flag);

    std::mutex mu_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    bool closed_ = false;
    bool paused_ = false;
    std::weak_ptr<Transfer> transfer_;
};

struct TransferSpec {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::shared_ptr<const std::string> kept_body;  // instead of `body`, held to the transfer's end
    std::shared_ptr<UploadState> upload;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<HttpVersion> http_version;
};

// Creates the driver thread and its connection pool if they do not exist yet.
void ensure_transfer_driver();

// The exit path: asks the driver thread, when there is one, to leave its
// loop; transfers in flight stay where they are and report nothing more.
// Commands posted afterwards are never carried out.
void request_transfer_driver_stop();
// Waits until the driver thread has left libcurl for good, at most until
// `deadline`; true when it has (or there is none).
bool wait_transfer_driver_stopped(std::chrono::steady_clock::time_point deadline);

// Validates and starts a transfer; throws `Error` when it cannot be formed
// (for example an invalid header). Events go to `sink` on the driver thread.
std::shared_ptr<Transfer> start_transfer(TransferSpec spec, TransferSink sink);

// Removes the transfer from the driver promptly; its connection is closed.
// Nothing more is reported to its sink. Safe from any thread, repeatable.
void abort_transfer(const std::shared_ptr<Transfer>& transfer);

// The consumer took `bytes` of body data off its queue; a transfer paused
// because too much data was waiting may continue.
void body_consumed(const std::shared_ptr<Transfer>& transfer, std::size_t bytes);

}  // namespace ralo_runtime::detail
