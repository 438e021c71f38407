#pragma once

#include "realtime/frames.h"

#include <QtGlobal>

namespace tombolix {

// Something the shared output mixes: one per player.
class AudioSource {
public:
    // readyFrames() when the source can go on for as long as asked without making anything up.
    static constexpr int kUnbounded = kUnboundedFrames;

    // A song whose last frame fell within a block.
    struct SongEnd {
        quint64 serial = 0;    // 0: no song ended
        int at = 0;            // the frame after its last one, within the block
        bool followed = false; // the source's next song began on that very frame
    };

    virtual ~AudioSource() = default;
    // Output thread only (never two at once). ADDS `frames` interleaved stereo float frames at the
    // output rate into `out`. Must not allocate, do file I/O, or wait for a lock that any other thread
    // holds. Reports the latest song that ended within this block, if any.
    virtual SongEnd render(float *out, int frames) = 0;
    // Output thread: how many frames render() can give before a late decoder or synthesizer would be
    // heard as silence. The output hands a sound server no more than this at a time.
    virtual int readyFrames() const = 0;
    // Output thread: the song numbered `serial` has been heard to its end (or, on a device that plays
    // what it is given at once, mixed to its end). No lock, no allocation.
    virtual void publishEnded(quint64 serial) = 0;

    // Output thread: a song of this source waits to begin on the frame after a song of another source
    // ends (the next song of a list on the other player). The mix asks after every source has rendered
    // its block.
    virtual bool awaitsAnother() const { return false; }
    // Output thread: another source's song ended within the block just rendered, at frame `from`: the
    // waiting song ADDS itself from there to the block's end, and `begun` says which song that is.
    // Reports the latest song that ended within it, as render() does.
    virtual SongEnd beginAfterAnother(float *out, int frames, int from, quint64 &begun)
    {
        (void)out;
        (void)frames;
        (void)from;
        begun = 0;
        return {};
    }
    // Output thread: the song numbered `serial`, begun by beginAfterAnother(), has been heard to begin.
    // Not told when what was queued is dropped (a flush) before it was heard. No lock, no allocation.
    virtual void publishBegun(quint64 serial) { (void)serial; }
};

} // namespace tombolix
