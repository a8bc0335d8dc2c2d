#pragma once
// The chat model of any OpenAI-compatible endpoint ("POST {base}/chat/
// completions" with a streamed reply), the client behind the provider
// "openai" and the class path "vxdiag.models:OpenAIChatModel".
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "handler/agent/runtime/chat_model.hpp"

namespace vxdiag::agent {

// A model call that failed: the provider's error text (its
// {"error": {"message"}}), a transfer that failed, or a reply stream that
// broke off. `status` is the HTTP status when the endpoint answered one.
class ModelCallError : public VXDIAGException {
public:
    explicit ModelCallError(const std::string& msg, long status = 0) : VXDIAGException(msg), status_(status) {}
    long status() const { return status_; }
    const char* kind() const override { return "ModelCallError"; }

private:
    long status_;
};

class OpenAIChatModel : public ChatModel {
public:
    // `kwargs` are the constructor's named arguments. The client's own:
    //   base_url         the API base ("…/v1"); default OPENAI_BASE_URL, else
    //                    the public endpoint
    //   api_key          sent as "Authorization: Bearer"; default OPENAI_API_KEY
    //   default_headers  map of extra headers sent with every request
    //   ca_file          CA bundle (PEM) to verify the endpoint with instead of
    //                    the system store
    //   connect_timeout  seconds to connect (10)
    //   timeout          seconds a reply may stay silent (300)
    //   max_retries      retries on connection failure, 429 and 5xx, made only
    //                    before the reply's first byte (2)
    // Every other key is a request parameter written into each request body
    // (temperature, max_tokens, ...). Throws std::invalid_argument for a key
    // of the wrong type or an address that is not http(s).
    OpenAIChatModel(std::string model, Value kwargs = Value::object());

    std::string provider() const override { return "openai"; }
    std::string model_name() const override { return model_; }

    MessagePtr stream(const ModelRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override;

    const std::string& base_url() const { return base_url_; }
    std::string endpoint() const { return base_url_ + "/chat/completions"; }
    // The request body of one call: model, messages (system prompt first),
    // tools, stream with usage, then the parameters, then the call's settings.
    Value request_body(const ModelRequest& request) const;
    // The conversation in the endpoint's message format.
    static Value to_wire_messages(const ModelRequest& request);

private:
    std::string model_;
    std::string base_url_;
    std::string api_key_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string ca_file_;
    long connect_timeout_ms_ = 10000;
    long idle_timeout_ms_ = 300000;
    int max_retries_ = 2;
    Value params_ = Value::object();
};

// The plain-http warning is said once per run; this forgets that it was
// (a test harness between tests).
void forget_plain_http_warning();

}  // namespace vxdiag::agent
