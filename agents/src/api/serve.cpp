// Serving the agent API on the loopback address with the shared web library's server.
#include "kelvarin_agents/api.hpp"
#include "kelvarin_ui/httpx.hpp"

namespace kelvarin_kwp::api {

// The port argument is used for the bind and the error text only; later steps ask the server for
// its port instead.
Result<kelvarin_ui::httpx::Server> bind(uint16_t port) {
    auto server = kelvarin_ui::httpx::Server::bind("127.0.0.1", port);
    if (!server) return error::fail(KwpError::io("bind 127.0.0.1:" + std::to_string(port) + ": " + server.error().message));
    return std::move(*server);
}

// The callback runs once the bind has succeeded and before serve_on is entered, so a failed bind
// never reaches it. An empty callback is skipped.
Result<void> serve(std::shared_ptr<runtime::Runtime> rt, uint16_t port, const std::atomic<bool>& stop,
                   const std::function<void(uint16_t)>& bound) {
    auto server = bind(port);
    if (!server) return error::fail(server.error());
    if (bound) bound(server->local_port());
    return serve_on(*server, std::move(rt), stop);
}

Result<void> serve_on(kelvarin_ui::httpx::Server& server, std::shared_ptr<runtime::Runtime> rt,
                      const std::atomic<bool>& stop) {
    Router built = router(std::move(rt));
    // The guard has to be set while the router is still mutable, because the next step moves it
    // into a shared const object.
    built.guard_loopback(server.local_port());
    auto table = std::make_shared<const Router>(std::move(built));
    // The lambda holds its own reference to the routing table, so the table lives as long as the
    // handler does, independent of this function's locals.
    auto handler = std::make_shared<const kelvarin_ui::httpx::Handler>(
        [table](const kelvarin_ui::httpx::Request& req) {
            HttpRequest r{req.method, req.target, req.header("content-type"), req.body, req.header("host"),
                          req.header("origin")};
            Reply out = table->dispatch(r);
            // The server writes a type on every answer; an empty refusal goes out as plain text.
            if (out.content_type.empty()) out.content_type = std::string(TEXT_TYPE);
            auto resp = kelvarin_ui::httpx::Response::make(out.status, std::move(out.content_type), std::move(out.body));
            resp.headers = std::move(out.headers);
            resp.head_only = req.method == "HEAD";
            return resp;
        });
    server.serve_until(stop, handler, "default-src 'none'");
    return {};
}

}  // namespace kelvarin_kwp::api
