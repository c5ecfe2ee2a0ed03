// The shared part of the Windows layer's audio: the capture endpoint that
// a status query fixes and the lookups of the default one. Nothing else
// belongs here.
#include "endpoint.h"

#include "pool.h"

namespace winlayer {
namespace {

// The fixed endpoint lives in the autorelease-pool scope of the query that
// fixed it; once the scope closes, the capture goes back to the default.
std::mutex fixedLock;
std::weak_ptr<std::wstring> fixed;

} // namespace

bool enumerator(Com<IMMDeviceEnumerator>* made) {
    return SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), made->putVoid())) &&
           *made;
}

bool defaultEndpoint(IMMDeviceEnumerator* devices, Com<IMMDevice>* device) {
    for (ERole role : {eCommunications, eConsole})
        if (SUCCEEDED(devices->GetDefaultAudioEndpoint(eCapture, role, device->put())) && *device)
            return true;
    device->reset();
    return false;
}

std::wstring fixedEndpoint() {
    std::lock_guard guard(fixedLock);
    const std::shared_ptr<std::wstring> id = fixed.lock();
    return id ? *id : std::wstring();
}

void fixEndpoint(const std::wstring& id) {
    auto kept = std::make_shared<std::wstring>(id);
    autorelease(kept);
    std::lock_guard guard(fixedLock);
    fixed = kept;
}

} // namespace winlayer
