#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/http/message.h"

// Method and path routing. A pattern is a path of '/'-separated segments; "{name}" matches one
// whole non-empty segment, handed to the handler percent-decoded; every other segment matches
// only itself, byte for byte. No trailing-slash or case folding: "/healthz/" is not "/healthz".
namespace kivo_daemon::http {

using Handler = std::function<Response(const Request&)>;

// Whether a route reads a request body; the server holds bodies of the others to a small size.
enum class Body { none, read };

class Router {
  public:
    // Registers `handler` for `method` on `pattern`; rows keep their registration order.
    void add(Verb method, std::string_view pattern, Handler handler, Body body = Body::none);

    // True when the row that `method` (HEAD as GET) and `path` reach reads a body; false when
    // none does or there is no such row.
    bool takes_body(Verb method, std::string_view path) const;

    // Runs the handler of the matching row with `request.params` filled in. HEAD runs the GET
    // row of the path. Otherwise: 404 (no row has the path), 405 with `Allow` (the path is
    // known under other methods; a GET row also allows HEAD), 400 (a path parameter that is
    // not valid percent-encoded UTF-8). Exceptions from the handler pass through.
    Response dispatch(Request& request) const;

    struct Row {
        Verb method;
        std::string pattern;
    };
    // The registered rows, in registration order.
    std::vector<Row> rows() const;

  private:
    struct Route {
        Verb method;
        std::string pattern;
        std::vector<std::string> segments;
        Handler handler;
        Body body;
    };
    std::vector<Route> routes_;
};

// The plain-text refusal every server-level answer uses ("text/plain; charset=utf-8").
Response plain_text(unsigned status, std::string body);

}  // namespace kivo_daemon::http
