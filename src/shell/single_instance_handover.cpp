#include <algorithm>
#include <optional>

#include "platform/text.hpp"
#include "shell/single_instance.hpp"

namespace qv::shell {

std::string encode_handover(std::string_view cwd, std::span<const std::string> args) {
    std::string text(cwd);
    text += '|';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += '|';
        text += args[i];
    }
    text += '\0';
    return text;
}

Handover decode_handover(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    const std::string text = text::utf8_lossy(bytes);
    Handover out;
    // One piece per "|" up to the bound: the list is made once, at its size.
    const auto bars = static_cast<std::size_t>(std::ranges::count(text, '|'));
    out.args.reserve(std::min(bars, max_handover_pieces - 1));
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const bool last = !first && out.args.size() + 2 >= max_handover_pieces;
        const std::size_t bar = last ? std::string::npos : text.find('|', start);
        std::string field =
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (first)
            out.cwd = std::move(field);
        else
            out.args.push_back(std::move(field));
        first = false;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

InstanceRole settle_role(const SettleSteps& steps) {
    using std::chrono::milliseconds;
    if (steps.take_lock(milliseconds(0))) return InstanceRole::first;
    const auto answer_limit = static_cast<std::uint64_t>(handover_answer_limit.count());
    std::uint64_t deadline = steps.now_ms() + answer_limit;
    bool refused = false;
    std::optional<std::uint64_t> missing_since;
    const auto least = static_cast<std::uint64_t>(handover_least_limit.count());
    while (true) {
        // The wait for the lock may have gone past the deadline: no try is made then, as one of
        // 0 ms would send the start without waiting for the answer (or, on Windows, wait for it
        // with no limit at all).
        const std::uint64_t now = steps.now_ms();
        if (now >= deadline)
            return missing_since ? InstanceRole::own_instance : InstanceRole::not_answering;
        const std::uint64_t left = std::clamp(deadline - now, least, answer_limit);
        switch (steps.hand_over(milliseconds(left))) {
            case Contact::answered:
                return InstanceRole::handed_over;
            case Contact::unreachable:
                return InstanceRole::own_instance;
            case Contact::too_long:
                return InstanceRole::too_long;
            case Contact::missing: {
                // Nobody to hand over to: the copy that holds the lock is still making its
                // endpoint, or this is the moment between a closing copy and the next one. Only
                // if that lasts is this a copy of its own, as the rule for a lock without an
                // endpoint says.
                const std::uint64_t at = steps.now_ms();
                if (!missing_since) missing_since = at;
                if (at - *missing_since >= answer_limit) return InstanceRole::own_instance;
                break;
            }
            case Contact::refused:
                if (!refused) deadline = steps.now_ms() + closing_copy_limit.count();
                refused = true;
                missing_since.reset();
                break;
            case Contact::not_answering:
                missing_since.reset();
                break;
        }
        if (steps.now_ms() >= deadline)
            return missing_since ? InstanceRole::own_instance : InstanceRole::not_answering;
        if (steps.take_lock(handover_retry_period)) return InstanceRole::first;
    }
}

}  // namespace qv::shell
