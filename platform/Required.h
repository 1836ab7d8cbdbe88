#pragma once

namespace vendrix {

// A part's collaborator that the wiring must hand over as a pointer (a log, a clock in a
// settings struct): the object pointed to, or an abort naming `what` when it was left out. A
// missing collaborator is a fault of the program, found at the first start, never of its input.
[[noreturn]] void RequiredMissing(const char* what) noexcept;

template <class T>
T& Required(T* pointer, const char* what) noexcept {
    if (pointer == nullptr) RequiredMissing(what);
    return *pointer;
}

}  // namespace vendrix
