// The largest block asked of malloc while a watch runs, by whoever asks: libpng and libtiff
// allocate there, out of the test heap's sight.
#pragma once

#include <cstddef>

namespace SctTest {

// One watch at a time. Under a sanitizer its allocation hooks see the requests; otherwise
// the test program's own malloc, which hands each request on to the C library's.
class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // The largest request since the watch began or restarted, a refused one included.
    std::size_t Largest() const;
    void Restart();
};

}  // namespace SctTest
