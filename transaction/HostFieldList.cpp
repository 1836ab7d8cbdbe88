/*
 * Keeps a host request's numbered fields sorted by number and turns them into the request text,
 * each value followed by FS, and into the matching presence bitmap. The destructor wipes every
 * value.
 */
#include "transaction/HostFieldList.h"

#include <algorithm>

#include "platform/ControlChars.h"
#include "platform/TextWiper.h"

namespace vendrix {

void HostFieldList::Add(int number, std::string value) {
    // Stopping at the first larger number keeps equal numbers in the order they were added: adding
    // 5, 3, 5 gives 3, 5, 5.
    const auto at = std::find_if(fields_.begin(), fields_.end(),
                                 [number](const Field& f) { return f.number > number; });
    fields_.insert(at, Field{number, std::move(value)});
}

HostFieldList::~HostFieldList() {
    for (Field& f : fields_) WipeText(f.value);
}

bool HostFieldList::Has(int number) const {
    return std::any_of(fields_.begin(), fields_.end(), [number](const Field& f) { return f.number == number; });
}

std::string HostFieldList::Value(int number) const {
    for (const Field& f : fields_) {
        if (f.number == number) return f.value;
    }
    return {};
}

std::string HostFieldList::Text() const {
    std::size_t size = 0;
    for (const Field& f : fields_) size += f.value.size() + 1;
    std::string text;
    text.reserve(size);
    for (const Field& f : fields_) {
        text += f.value;
        text += ctl::FS;
    }
    return text;
}

FieldBitmap HostFieldList::Bitmap() const {
    FieldBitmap map;
    for (const Field& f : fields_) map.Mark(f.number);
    return map;
}

}  // namespace vendrix
