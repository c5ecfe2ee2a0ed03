// The bare WASAPI capture that the benchmark sets micagent.exe beside: the
// same stream as the agent's (shared mode, event driven, the system's
// conversion to 16 kHz mono s16le, the same endpoint), writing its first
// 640 bytes to standard output and ending. Nothing else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstring>

namespace {

template <class T> struct Com {
    T* p = nullptr;
    ~Com() {
        if (p != nullptr)
            p->Release();
    }
};

int capture() {
    Com<IMMDeviceEnumerator> devices;
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> packets;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&devices.p))))
        return 3;
    if (FAILED(devices.p->GetDefaultAudioEndpoint(eCapture, eCommunications, &device.p)) &&
        FAILED(devices.p->GetDefaultAudioEndpoint(eCapture, eConsole, &device.p)))
        return 3;
    if (FAILED(device.p->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(&client.p))))
        return 3;
    WAVEFORMATEX wave{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (FAILED(client.p->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                    2'000'000, 0, &wave, nullptr)) ||
        FAILED(client.p->SetEventHandle(event)) ||
        FAILED(client.p->GetService(__uuidof(IAudioCaptureClient),
                                    reinterpret_cast<void**>(&packets.p))) ||
        FAILED(client.p->Start()))
        return 3;
    unsigned char first[640];
    std::size_t have = 0;
    while (have < sizeof first) {
        if (WaitForSingleObject(event, 5000) != WAIT_OBJECT_0)
            return 3;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        while (have < sizeof first &&
               packets.p->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK) {
            const std::size_t bytes = frames * 2u;
            const std::size_t piece = bytes < sizeof first - have ? bytes : sizeof first - have;
            std::memcpy(first + have, data, piece);
            have += piece;
            packets.p->ReleaseBuffer(frames);
        }
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), first, sizeof first, &written, nullptr);
    client.p->Stop();
    return 0;
}

} // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 3;
    const int status = capture();
    CoUninitialize();
    return status;
}
