#include "log/RequestMasking.h"

#include <algorithm>
#include <functional>

#include "platform/ControlChars.h"

namespace vendrix {

namespace {

constexpr char kMask = 'X';

struct ValueSpan {
    std::size_t begin;
    std::size_t end;  // one past the last character: the next FS or the end of the text
};

// Calls `mask` for the value of every occurrence of `name` (which ends in "=").
void ForEachValue(const std::string& text, const std::string& name,
                  const std::function<void(ValueSpan)>& mask) {
    std::size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
        const std::size_t begin = pos + name.size();
        std::size_t end = text.find(ctl::FS, begin);
        if (end == std::string::npos) end = text.size();
        mask({begin, end});
        pos = end;
    }
}

// Masks [begin, end) except the `keep` characters just before `keep_end`.
void MaskKeepingFour(std::string& text, ValueSpan v, std::size_t keep_end) {
    const std::size_t keep_begin = keep_end >= v.begin + 4 ? keep_end - 4 : v.begin;
    for (std::size_t i = v.begin; i < v.end; ++i) {
        if (i >= keep_begin && i < keep_end) continue;
        text[i] = kMask;
    }
}

}  // namespace

std::string MaskRequestForLog(const std::string& rendering) {
    std::string out = rendering;

    ForEachValue(rendering, "Track2=", [&](ValueSpan v) {
        std::size_t sep = rendering.find('=', v.begin);
        if (sep == std::string::npos || sep >= v.end) sep = v.end;
        MaskKeepingFour(out, v, sep);
        // The field separators inside the track stay readable; they are not card digits.
        for (std::size_t i = v.begin; i < v.end; ++i)
            if (rendering[i] == '=') out[i] = '=';
    });
    ForEachValue(rendering, "AcctNo=", [&](ValueSpan v) { MaskKeepingFour(out, v, v.end); });
    for (const char* name : {"ExpDate=", "CVVData=", "PINBlock="}) {
        ForEachValue(rendering, name, [&](ValueSpan v) { std::fill(out.begin() + v.begin, out.begin() + v.end, kMask); });
    }
    return out;
}

}  // namespace vendrix
