#pragma once
// An open file as guest file calls and the IOP side see it: a host file or an in-memory copy (the
// rom0 files). Each returns the count moved or the new position, or -1.

#include <cstdint>

class IPS2OpenFile {
public:
    virtual ~IPS2OpenFile() = default;
    virtual int64_t read(void* buffer, uint64_t count) = 0;
    virtual int64_t write(const void* buffer, uint64_t count) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;  // whence 0 set, 1 current, 2 end
};
