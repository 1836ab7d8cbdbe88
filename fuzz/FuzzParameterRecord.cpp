// The stored parameter record ("5;" and each value followed by ";"): a record that parses must
// serialize to a record that parses to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/ParameterStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string record(reinterpret_cast<const char*>(data), size);
    vendrix::ParameterStore store = vendrix::ParameterStore::Defaults();
    if (!store.Parse(record)) return 0;
    store.Describe();
    vendrix::ParameterStore again = vendrix::ParameterStore::Defaults();
    if (!again.Parse(store.Serialize()) || !again.Equals(store)) __builtin_trap();
    return 0;
}
