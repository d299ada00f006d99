// A cross-process named object, the kind the driver library claims its AI and
// AO channels with: a file in the per-user lock directory, held with flock.
// The name exists while some process holds it; the kernel drops the lock when
// the holder closes it or dies, so a crashed copy never keeps its slot.
#pragma once

#include <QString>

namespace morvik {

class CNamedObject {
public:
    CNamedObject() = default;
    ~CNamedObject() { Close(); }
    CNamedObject(const CNamedObject&) = delete;
    CNamedObject& operator=(const CNamedObject&) = delete;

    // Creates the object. Returns false and sets *alreadyExisted when another
    // holder has it (nothing is held then); returns false with
    // *alreadyExisted == false when it cannot be made at all (no lock
    // directory that only this user controls).
    bool Create(const QString& name, bool* alreadyExisted);
    void Close();
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace morvik
