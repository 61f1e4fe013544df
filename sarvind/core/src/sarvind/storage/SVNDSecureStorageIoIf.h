#ifndef SARVIND_STORAGE_SVNDSECURESTORAGEIOIF_H
#define SARVIND_STORAGE_SVNDSECURESTORAGEIOIF_H

#include <memory>

namespace sarvind {
namespace storage {

// The secure storage's persistent medium as a row of numbered slots. A write
// of exactly one byte erases the slot; an erased or never-written slot reads
// as empty (size below 2); a read never truncates. Not thread-safe: the
// storage's worker thread is its only caller.
class SVNDSecureStorageIoIf {
public:
    static std::shared_ptr<SVNDSecureStorageIoIf> Create();

    virtual ~SVNDSecureStorageIoIf() = default;

    virtual bool Initialize() = 0;
    virtual void Deinitialize() = 0;
    virtual bool Write(unsigned char slot, const unsigned char* data, unsigned long length) = 0;
    // *length: the buffer's capacity on entry, the bytes delivered on return.
    virtual bool Read(unsigned char slot, unsigned char* buffer, unsigned long* length) = 0;
    virtual bool GetSize(unsigned char slot, unsigned long* size) = 0;
};

}  // namespace storage
}  // namespace sarvind

#endif
