#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

// Ordered so that records keep their fixed key order on the wire.
using Json = nlohmann::ordered_json;

// A list of records sent as rows: the first row holds the keys, each further row one record's
// values in that order. A hundred thousand records go across in about half the bytes, which is
// what the page's web view spends its time on; the bridge builds the records back.
inline Json records_from_rows(const Json& rows) {
    Json list = Json::array();
    if (!rows.is_array() || rows.empty()) return list;
    const Json& keys = rows[0];
    for (std::size_t i = 1; i < rows.size(); ++i) {
        Json::object_t record;
        record.reserve(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k)
            record.emplace_back(keys[k].get<std::string>(), rows[i].at(k));
        list.push_back(Json(std::move(record)));
    }
    return list;
}

// The one answer to a call: a JSON value, or an error text sent as a JSON string.
struct CommandReply {
    bool ok = true;
    Json value;
    // A list of records already written as rows (records_from_rows), in place of value: a
    // large result is written on the thread that made it, so the shell's main thread only
    // hands it on, and the bridges build the records back.
    std::optional<std::string> rows;

    static CommandReply success(Json v) { return {true, std::move(v), std::nullopt}; }
    static CommandReply success_rows(std::string rows_text) {
        return {true, Json(), std::move(rows_text)};
    }
    static CommandReply failure(std::string text) {
        return {false, Json(std::move(text)), std::nullopt};
    }

    // The success value's JSON text as the page gets it; text that is not UTF-8 gets U+FFFD.
    std::string json_text() const {
        constexpr auto replace = Json::error_handler_t::replace;
        return rows ? json().dump(-1, ' ', false, replace) : value.dump(-1, ' ', false, replace);
    }
    // A failure's text as the page's promise rejects with it: the text itself, or any other
    // value written out.
    std::string error_text() const {
        return value.is_string() ? value.get<std::string>()
                                 : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // The success value as JSON, however it was sent.
    Json json() const { return rows ? records_from_rows(Json::parse(*rows)) : value; }
};

// Implemented by the shell: carries a reply back to the page that made the call.
// deliver() may be called from any thread and is called at most once.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void deliver(CommandReply reply) = 0;
    // The page (document) that made the call, for a shell that tells its pages apart: a number
    // no other page of the run has (0 when the shell does not say), and whether that page has
    // gone (reloaded or closed), so that nobody reads what is sent to it. Asked from any thread.
    virtual std::uint64_t page() const { return 0; }
    virtual bool page_gone() const { return false; }
    // Tells, from any thread and after the reply has gone, whether the page has gone; empty
    // when the shell does not say.
    virtual std::function<bool()> page_gone_check() const { return {}; }
};

// Move-only; sending consumes it, so a call is answered exactly once.
class ReplyHandle {
public:
    ReplyHandle() = default;
    explicit ReplyHandle(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
    ReplyHandle(ReplyHandle&&) noexcept = default;
    ReplyHandle& operator=(ReplyHandle&&) noexcept = default;

    void send(CommandReply reply) && {
        if (auto sink = std::move(sink_)) sink->deliver(std::move(reply));
    }
    explicit operator bool() const { return sink_ != nullptr; }
    std::uint64_t page() const { return sink_ ? sink_->page() : 0; }
    bool page_gone() const { return sink_ && sink_->page_gone(); }
    std::function<bool()> page_gone_check() const {
        return sink_ ? sink_->page_gone_check() : std::function<bool()>();
    }

private:
    std::unique_ptr<ReplySink> sink_;
};

// Arguments as the page sent them: a JSON value, or raw bytes from a caller that sent data.
using CallArgs = std::variant<Json, std::vector<std::uint8_t>>;

struct CommandCall {
    std::string name;
    CallArgs args;
    ReplyHandle reply;
};

}  // namespace qv::app
