// The authorization service on Windows: the microphone privacy settings in
// the registry, then whether there is a capture endpoint at all. Desktop
// programs get no consent prompt, so the status is never "not determined".
// Nothing here opens a capture stream.
#include "authorization.h"

#include "endpoint.h"

#include <cwchar>

namespace {

constexpr const wchar_t* policyKey = L"SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy";
constexpr const wchar_t* consentKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    L"microphone";
constexpr const wchar_t* nonPackagedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    L"microphone\\NonPackaged";

// The policy's values: the user decides, every program may, none may.
constexpr DWORD policyForceAllow = 1;
constexpr DWORD policyForceDeny = 2;

// A value of another type than the one asked for, a missing key or value,
// or one that cannot be read, is not set.
std::optional<DWORD> number(HKEY root, const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Whether a switch says "Deny"; a longer string says something else.
bool denies(HKEY root, const wchar_t* key) {
    wchar_t text[16] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(root, key, L"Value", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return false;
    return _wcsicmp(text, L"Deny") == 0;
}

// Whether the audio service has a capture endpoint, and which: found on the
// layer's COM thread, where the capture runs later, within the layer's
// patience.
std::optional<std::wstring> endpoint() {
    const std::optional<std::wstring> id = winlayer::bounded<std::wstring>([]() -> std::wstring {
        winlayer::Com<IMMDeviceEnumerator> devices;
        winlayer::Com<IMMDevice> device;
        if (!winlayer::enumerator(&devices) || !winlayer::defaultEndpoint(devices.get(), &device))
            return {};
        LPWSTR text = nullptr;
        if (FAILED(device->GetId(&text)) || text == nullptr)
            return {};
        std::wstring copy = text;
        CoTaskMemFree(text);
        return copy;
    });
    if (!id || id->empty())
        return std::nullopt;
    return id;
}

int status() {
    // The policy wins over every switch, in both directions.
    const std::optional<DWORD> policy =
        number(HKEY_LOCAL_MACHINE, policyKey, L"LetAppsAccessMicrophone");
    if (policy == policyForceDeny)
        return statusRestricted;
    if (policy != policyForceAllow) {
        if (denies(HKEY_LOCAL_MACHINE, consentKey))
            return statusRestricted;
        if (denies(HKEY_CURRENT_USER, consentKey) || denies(HKEY_CURRENT_USER, nonPackagedKey))
            return statusDenied;
    }
    const std::optional<std::wstring> id = endpoint();
    if (!id)
        return statusRestricted;
    winlayer::fixEndpoint(*id);
    return statusAuthorized;
}

} // namespace

int AVCaptureDevice::authorizationStatusForMediaType(AVMediaType) {
    return status();
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType media,
                                                std::function<void(bool)> completion) {
    completion(authorizationStatusForMediaType(media) == statusAuthorized);
}
