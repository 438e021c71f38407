#include "output/backends/sdldevice.h"

#include "mixing/mixer.h"

#include <QDebug>

#include <SDL2/SDL.h>

namespace tombolix {

std::unique_ptr<SdlDevice> SdlDevice::open(Mixer &mixer, int rate, int periodFrames)
{
    std::unique_ptr<SdlDevice> device(new SdlDevice(mixer));
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(periodFrames);
    want.callback = &SdlDevice::callback;
    want.userdata = device.get();
    SDL_AudioSpec have{};
    // Rate, format and channels stay ours (SDL converts if the device differs); only the period may vary.
    device->id_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (device->id_ == 0) {
        qDebug("Tombolix: no audio device (%s); playing to a null sink", SDL_GetError());
        return nullptr;
    }
    return device;
}

SdlDevice::~SdlDevice()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    if (id_ != 0)
        SDL_CloseAudioDevice(id_); // returns after the callback has run for the last time
}

void SdlDevice::start()
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    SDL_PauseAudioDevice(id_, 0);
}

bool SdlDevice::stopped() const
{
    TOMBOLIX_ASSERT_THREAD(owner_);
    return SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED;
}

void SdlDevice::callback(void *self, unsigned char *stream, int bytes)
{
    static_cast<SdlDevice *>(self)->mixer_.mix(reinterpret_cast<float *>(stream),
                                                bytes / static_cast<int>(2 * sizeof(float)));
}

} // namespace tombolix
