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
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t bar = text.find('|', start);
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

}  // namespace qv::shell
