/*
 * Runs blocking HTTP requests over libcurl and turns each outcome into an HttpResponse or an
 * HttpError. Both post and get go through perform, which takes a pair of curl handles from a pool
 * shared by copies of the client, configures them, and drives the transfer until curl reports its
 * end or the stop token fires. Meanwhile on_header and on_body fill a Transfer on perform's stack,
 * and its flags later separate a failed request from an answer with a damaged body. A client comes
 * from create, which does the process-wide curl set-up first. The status text helpers at the end
 * are independent of the transfers.
 */
#include "core/linear/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/text.h"

namespace kivo_core::linear {
namespace {

// unique_ptr skips its deleter for a null pointer, so a pair whose creation failed halfway can
// simply be dropped.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A transfer's handles. The multi handle holds the connections a finished transfer left open,
// so a later transfer through it skips the connect and the TLS handshake.
struct Handles {
    // Declared before the easy handle on purpose: members are destroyed in reverse order, so the
    // easy handle is cleaned up before the multi handle, as libcurl asks.
    Multi multi;
    Easy easy;
};

// How many finished requests' handles are kept: more than the tracker calls a goal run makes
// at once, few enough that idle connections stay cheap.
constexpr size_t kMaxIdleHandles = 4;

// What the callbacks collect while curl runs the transfer.
struct Transfer {
    HttpHeaders headers;
    std::string body;
    // Parsed from the status line only to tell interim heads from final ones; the status handed to
    // the caller is read from curl.
    int last_status_code = 0;
    bool head_done = false;  // a final (non-1xx) head has been received completely
    bool too_large = false;  // the body ran past kMaxAnswerBytes
};

// Strips blanks at both ends, and at the back also the CR and LF that curl leaves on each header
// line: " 30\r\n" becomes "30". The result is a view into the argument, so it must be copied to
// outlive the callback's buffer.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// curl calls this once per header line, passing the Transfer as `user`. Each path returns the full
// n, because any other count makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 1xx one, or the first): only the last one counts.
        t->headers.clear();
        t->head_done = false;
        // The code is the run of digits after the first space: "HTTP/1.1 200 OK" goes 2, 20, 200.
        // With no space or no digits it stays 0, which the blank-line check below does not count
        // as a final head.
        const auto sp = line.find(' ');
        t->last_status_code = 0;
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                t->last_status_code = t->last_status_code * 10 + (line[i] - '0');
                // Stops at the fourth significant digit, so a long run of digits cannot overflow
                // the int.
                if (t->last_status_code > 999) break;
            }
        }
        return n;
    }
    // The blank line closes a head. After a 100 it leaves head_done false, so a connection lost
    // before the real answer is still reported as a failed request.
    if (trim_ows(line).empty()) {
        if (t->last_status_code >= 200) t->head_done = true;
        return n;
    }
    // Splits at the first colon only, so a value may contain colons itself. Repeated fields are
    // kept as separate entries in arrival order.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(util::to_ascii_lower(trim_ows(line.substr(0, colon))),
                            std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Body bytes mean the head is over. perform relies on this flag to return a body failure,
    // including the size cut-off below, together with the answer.
    t->head_done = true;
    const size_t n = size * count;
    // The subtraction cannot wrap, because the stored body never exceeds the limit. The limit is
    // 8388608 bytes: with 8388600 held, a chunk of 8 still fits, while one of 9 is refused whole
    // and the earlier bytes stay.
    if (n > kMaxAnswerBytes - t->body.size()) {
        // Taking less than was handed over makes curl end the transfer.
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// Sorts curl's result by how far the request got. A timeout falls to the default and counts as
// Send, even if it struck while connecting; perform records it in the separate timeout flag.
// perform may still change the stage to Body or TooLarge when a head has arrived.
HttpError::Stage stage_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
            return HttpError::Stage::Build;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_PROXY:
            return HttpError::Stage::Connect;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Stage::Cancelled;
        default:
            return HttpError::Stage::Send;
    }
}

bool has_line_break(std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it. NUL matters because fields reach curl as C strings, which would be cut
    // there.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HttpError build_error(std::string detail) {
    return HttpError{.stage = HttpError::Stage::Build, .timeout = false, .detail = std::move(detail)};
}

}  // namespace

std::string HttpError::to_string() const {
    std::string_view what;
    switch (stage) {
        case Stage::Build: what = "request build failed"; break;
        case Stage::Connect: what = "connect failed"; break;
        case Stage::Send: what = "send failed"; break;
        case Stage::Body: what = "body read failed"; break;
        case Stage::Decode: what = "body decode failed"; break;
        case Stage::Cancelled: what = "cancelled"; break;
        case Stage::TooLarge: what = "answer too large"; break;
    }
    // The stage text comes first, then the detail: a Connect failure with detail "refused" reads
    // "connect failed: refused".
    return fmt::format("{}: {}", what, detail);
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
    // Compares exactly, which works because on_header stores names in lower case; asking for
    // "Retry-After" would find nothing. The returned view points into this response and is valid
    // only while its headers stay unchanged.
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return std::string_view(value);
    }
    return std::nullopt;
}

// Copies of a client hold the same Idle through a shared_ptr. A pair is either in this list or
// owned by one running request, which matters because curl handles must not be used by two threads
// at once.
struct HttpClient::Idle {
    util::Mutex mu{"http idle handles lock"};
    std::vector<Handles> handles GUARDED_BY(mu);

    // An idle pair of handles, or new ones (null when curl cannot make them).
    Handles take() EXCLUDES(mu) {
        {
            util::MutexLock lock(mu);
            if (!handles.empty()) {
                // Takes the pair returned last. Removing it under the lock gives the caller sole
                // ownership; new handles are made after the lock is released.
                Handles h = std::move(handles.back());
                handles.pop_back();
                return h;
            }
        }
        return Handles{.multi = Multi(curl_multi_init()), .easy = Easy(curl_easy_init())};
    }

    // Keeps the handles of a transfer that ran to its end, with its options cleared: they point
    // into the finished request.
    void give_back(Handles h) EXCLUDES(mu) {
        // The reset clears the options but keeps live connections. It runs before locking, since
        // the pair still belongs to this call alone. If the list is full, h is destroyed after the
        // lock is released, so closing connections does not hold up other requests.
        curl_easy_reset(h.easy.get());
        util::MutexLock lock(mu);
        if (handles.size() < kMaxIdleHandles) handles.push_back(std::move(h));
    }
};

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // Global set-up runs once per process, whichever thread gets here first. Its result is kept in
    // a static, so after a failure each later call reports the same error instead of trying again.
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return std::unexpected(build_error(curl_easy_strerror(init)));
    // curl takes a timeout of 0 as no limit at all, so zero is refused along with negative values.
    if (options.timeout <= std::chrono::milliseconds::zero()) {
        return std::unexpected(build_error("the request timeout must be positive"));
    }
    return HttpClient(options, std::make_shared<Idle>());
}

std::expected<HttpResponse, HttpError> HttpClient::post(const std::string& url,
                                                        const HttpHeaders& headers,
                                                        std::string_view body,
                                                        std::stop_token stop) const {
    // The pointer to the parameter stays valid because perform returns only after the transfer is
    // over. An empty body is still a POST: perform decides by whether the pointer is null, not by
    // the size.
    return perform(url, headers, &body, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::get(const std::string& url,
                                                       std::stop_token stop) const {
    return perform(url, {}, nullptr, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const std::string& url,
                                                           const HttpHeaders& headers,
                                                           const std::string_view* body,
                                                           std::stop_token stop) const {
    // The order of the locals below matters, as they are destroyed in reverse: the stop callback
    // goes first, then the easy handle is detached, then the buffers and field list go, and only
    // then is the pair given back or dropped.
    Handles handles = idle_->take();
    if (!handles.easy || !handles.multi) {
        return std::unexpected(build_error("cannot create a curl handle"));
    }
    // Given back once the transfer has run to its end; a request cut off or never started drops
    // them, closing whatever connection they hold.
    struct GiveBack {
        Idle& idle;
        Handles& handles;
        bool finished = false;
        ~GiveBack() {
            if (finished) idle.give_back(std::move(handles));
        }
    } give_back{.idle = *idle_, .handles = handles};
    const Easy& easy = handles.easy;
    const Multi& multi = handles.multi;

    Slist fields;
    // curl_slist_append returns the head of the list, which for a non-empty list is the pointer
    // already held. It is therefore released before the reset, which would otherwise free the list
    // just extended. On failure the old list is untouched and still owned by `fields`.
    auto add_field = [&fields](const std::string& line) {
        curl_slist* next = curl_slist_append(fields.get(), line.c_str());
        if (next == nullptr) return false;
        (void)fields.release();
        fields.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        // A line break in a field would let a value (an API key from the environment, say)
        // smuggle extra fields into the request.
        if (name.empty() || has_line_break(name) || has_line_break(value)) {
            return std::unexpected(build_error(fmt::format("invalid request field {}", name)));
        }
        if (!add_field(name + ": " + value)) return std::unexpected(build_error("out of memory"));
    }
    // curl would otherwise hold larger bodies back for a 100-continue round trip.
    if (body != nullptr && !add_field("Expect:")) {
        return std::unexpected(build_error("out of memory"));
    }

    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    // The chain stops at the first option curl rejects. Numeric options are passed as long because
    // curl_easy_setopt is variadic and reads a long. NOSIGNAL keeps curl from using signals for
    // timeouts, which is unsuitable in a multi-threaded program. The field list, transfer and
    // errbuf are not copied, so they must outlive the transfer.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                               static_cast<long>(options_.timeout.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
    if (ok && body != nullptr) {
        // The size is given explicitly because a string_view has no terminating NUL and may
        // contain NULs. curl does not copy the data either; the caller's buffer must stay in place
        // until this call returns.
        ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body->size())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK;
    } else if (ok) {
        ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    // Proxies come from the environment as curl reads them, except for the local machine.
    if (ok && options_.loopback) ok = curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    if (!ok) return std::unexpected(build_error("cannot configure the curl handle"));

    // The multi interface is used even for a single transfer because its poll can be woken from
    // another thread. On failure we return before Detach exists, so a handle that was never added
    // is not removed.
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return std::unexpected(build_error("cannot start the transfer"));
    }
    // Removes the easy handle before either handle is cleaned up, whatever way we leave.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};
    // curl_multi_wakeup may be called from another thread while this one polls. If stop was
    // already requested, the callback runs right here and the loop's first check catches it. The
    // callback's destructor waits for a call in progress, so the multi handle cannot be given away
    // under it.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

    int running = 1;
    while (running > 0) {
        // Checked before each perform, so a token signalled beforehand sends nothing. A stop that
        // arrives during the perform that completes the transfer is not seen here, and the
        // finished answer is returned.
        if (stop.stop_requested()) {
            return std::unexpected(HttpError{
                .stage = HttpError::Stage::Cancelled, .timeout = false, .detail = "request stopped"});
        }
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running > 0) {
            // Sleeps until a socket is ready, a curl timer is due or a wakeup comes; 1000 ms is
            // only the upper bound. It is skipped when nothing is running any more, to avoid a
            // pointless wait.
            mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        // A failure of the multi handle itself rather than of the request. `finished` is still
        // false, so the pair is dropped instead of being reused.
        if (mc != CURLM_OK) {
            return std::unexpected(HttpError{.stage = HttpError::Stage::Send,
                                             .timeout = false,
                                             .detail = curl_multi_strerror(mc)});
        }
    }

    CURLcode result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            // The result is copied out because the message does not survive removing the easy
            // handle. `finished` is set for failed transfers too: what counts is that curl has
            // ended the transfer, not that it succeeded.
            result = msg->data.result;
            give_back.finished = true;
        }
    }

    // Stays 0 when no response code was received, which the failure branch below treats as having
    // no answer.
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK) {
        // errbuf usually says more than the generic text for the code, but curl may leave it
        // empty.
        HttpError error{.stage = stage_of(result),
                        .timeout = result == CURLE_OPERATION_TIMEDOUT,
                        .detail = errbuf[0] != '\0' ? std::string(errbuf)
                                                    : std::string(curl_easy_strerror(result))};
        // A timeout before the head returns here as an error with stage Send and timeout set. A
        // timeout after a complete 200 head goes on below and gives status 200, the partial body,
        // and a body_error with stage Body and timeout still set.
        if (!transfer.head_done || code <= 0 || error.stage == HttpError::Stage::Cancelled) {
            return std::unexpected(std::move(error));
        }
        // The head is in: the answer exists, only its body is damaged.
        error.stage = HttpError::Stage::Body;
        if (transfer.too_large) {
            // Refusing the chunk in on_body reaches us as a general write error, so the stage and
            // detail are replaced with the real cause.
            error.stage = HttpError::Stage::TooLarge;
            error.detail = fmt::format("over {} bytes", kMaxAnswerBytes);
        }
        return HttpResponse{.status = static_cast<uint16_t>(std::clamp(code, 0L, 999L)),
                            .headers = std::move(transfer.headers),
                            .body = std::move(transfer.body),
                            .body_error = std::move(error)};
    }
    // Statuses such as 404 or 500 arrive here as well, since curl is not told to treat them as
    // failures. The clamp keeps the narrowing to 16 bits from wrapping.
    return HttpResponse{.status = static_cast<uint16_t>(std::clamp(code, 0L, 999L)),
                        .headers = std::move(transfer.headers),
                        .body = std::move(transfer.body),
                        .body_error = std::nullopt};
}

// The views refer to string literals, so they remain valid for the whole run of the program.
std::string_view reason_phrase(unsigned status) {
    // The registered codes (RFC 9110 and the RFCs that added to it).
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string describe_status(unsigned status) {
    const std::string_view reason = reason_phrase(status);
    // 404 gives "404 Not Found", while 299, which is not in the table, gives just "299" without a
    // trailing space.
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

}  // namespace kivo_core::linear
