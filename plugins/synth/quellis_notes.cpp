// MIDI, voice allocation and stealing, mono and legato play, sustain.
#include "plugins/synth/quellis.h"

namespace {

// Turns MIDI events into voice state: which voice plays which note, and whether it is held,
// sustained or releasing. handleMidi dispatches to noteOn, noteOff and setSustain, and the first
// two branch on mode_ into poly allocation or the mono functions. Poly play picks a voice and
// calls startVoice, while mono play keeps the pressed keys in heldList_ and reuses voices_[0]. A
// voice is let go by moving its envelopes to the release stage, so it stays active and keeps
// sounding; only all sound off clears it on the spot. An idle envelope stays idle here.
void releaseEnvelopes(Quellis::Voice& v) {
    if (v.ampStage != Quellis::kIdle) v.ampStage = Quellis::kRelease;
    if (v.filterStage != Quellis::kIdle) v.filterStage = Quellis::kRelease;
}

// The key went up: the pedal keeps the voice sounding, otherwise it releases.
void letGo(Quellis::Voice& v, bool pedal) {
    v.held = 0;
    if (pedal) {
        v.sustained = 1;
    } else {
        v.sustained = 0;
        releaseEnvelopes(v);
    }
}

}  // namespace

void Quellis::handleMidi(const mpc::MidiEvent& event) {
    const std::uint8_t status = event.status;
    // System messages carry no channel. For the rest the mask drops the channel, so all channels
    // play the same synthesizer.
    if (status >= 0xF0) return;
    switch (status & 0xF0) {
        case 0x90:
            // MIDI allows a note-on with velocity 0 to stand for a note-off.
            if (event.data2 > 0) {
                noteOn(event.data1, static_cast<float>(event.data2) / 127.0f);
            } else {
                noteOff(event.data1);
            }
            break;
        case 0x80:
            noteOff(event.data1);
            break;
        case 0xB0:
            switch (event.data1) {
                case 1:
                    wheelValue_ = static_cast<float>(event.data2) / 127.0f;
                    break;
                case 64:
                    setSustain(event.data2 > 63);
                    break;
                case 120:  // all sound off: silence at once
                    for (Voice& v : voices_) {
                        v.active = 0;
                        v.held = 0;
                        v.sustained = 0;
                        v.ampStage = v.filterStage = kIdle;
                        v.ampLevel = v.filterLevel = 0.0f;
                    }
                    // The pedal and key list are cleared too, or the next note would be sustained
                    // or treated as overlapping a key that no longer sounds.
                    sustain_ = false;
                    heldCount_ = 0;
                    break;
                case 123:  // all notes off: the voices ring out
                    for (Voice& v : voices_) {
                        if (!v.active) continue;
                        v.held = 0;
                        v.sustained = 0;
                        releaseEnvelopes(v);
                    }
                    sustain_ = false;
                    heldCount_ = 0;
                    break;
                default:
                    break;
            }
            break;
        case 0xE0: {
            // The two 7-bit halves are centred on 8192: bytes 0 and 64 give 0, and bytes 127 and
            // 127 give 8191 / 8192. The clamp matters only for data bytes above 127.
            const float value = static_cast<float>(event.data1 + 128 * event.data2 - 8192) / 8192.0f;
            bendValue_ = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
            break;
        }
        default:
            break;
    }
}

void Quellis::noteOff(std::int32_t note) {
    if (mode_ != kPoly) {
        monoNoteOff(note);
        return;
    }
    for (Voice& v : voices_) {
        // The held test skips a voice whose key is already up, so a repeated note-off does not
        // touch it.
        if (v.active && v.held && v.note == note) letGo(v, sustain_);
    }
}

void Quellis::setSustain(bool on) {
    sustain_ = on;
    if (on) return;
    for (Voice& v : voices_) {
        // A voice whose key is still down has sustained = 0 and plays on when the pedal lifts.
        if (!v.active || !v.sustained) continue;
        v.held = 0;
        v.sustained = 0;
        releaseEnvelopes(v);
    }
}

float Quellis::freshStartPitch(std::int32_t note) const {
    // A new voice begins on its own note unless glide is on and an earlier note exists to slide
    // from.
    if (!vc_.glideOn) return static_cast<float>(note);
    return lastNote_ >= 0.0f ? lastNote_ : static_cast<float>(note);
}

void Quellis::noteOn(std::int32_t note, float velocity) {
    if (note > 127) return;
    ++noteCounter_;
    const std::uint32_t age = noteCounter_;
    // The counter is mixed in so that striking the same key twice gives different starting phases.
    const std::uint32_t seed = hash32(static_cast<std::uint32_t>(note) + age * 0x9E3779B9u);
    if (mode_ != kPoly) {
        monoNoteOn(note, seed, velocity);
        return;
    }
    Voice* chosen = nullptr;
    bool retrigger = true;
    for (Voice& v : voices_) {
        // A note that is still sounding, even in release, is struck again on its own voice, so
        // repeats do not pile up on several voices.
        if (v.active && v.note == note) {
            chosen = &v;
            break;
        }
    }
    if (chosen == nullptr) {
        for (Voice& v : voices_) {
            if (!v.active) {
                chosen = &v;
                retrigger = false;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        // Steal the quietest released voice, else the oldest one.
        for (Voice& v : voices_) {
            if (v.held || v.sustained) continue;
            // Of two releasing voices at levels 0.3 and 0.05 the second is taken, where the cut is
            // least audible.
            if (chosen == nullptr || v.ampLevel < chosen->ampLevel) chosen = &v;
        }
        if (chosen == nullptr) {
            chosen = &voices_[0];
            for (Voice& v : voices_) {
                if (v.age < chosen->age) chosen = &v;
            }
        }
    }
    // A reused voice starts from the pitch it has reached; a free one has no pitch worth keeping.
    const float startPitch = retrigger ? chosen->currentPitch : freshStartPitch(note);
    startVoice(*chosen, note, retrigger, age, velocity, startPitch, seed);
    lastNote_ = static_cast<float>(note);
}

void Quellis::startVoice(Voice& v, std::int32_t note, bool retrigger, std::uint32_t age, float velocity,
                         float startPitch, std::uint32_t seed) {
    v.age = age;
    v.held = 1;
    v.sustained = 0;
    v.velocity = velocity;
    v.note = note;
    v.currentPitch = startPitch;
    v.targetPitch = static_cast<float>(note);
    // A free voice is cleared completely. A sounding one keeps its phases, filter memory and
    // envelope levels, so the attack climbs from the present level instead of jumping to zero and
    // clicking.
    if (!retrigger) {
        v.firstTick = 1;
        for (int k = 0; k < kLanes - 1; ++k) {
            v.osc1Lanes[k] = uniform(seed + 17u * static_cast<std::uint32_t>(k));
            // The offsets keep the two oscillators apart: the first adds 0 to 102 in steps of 17,
            // the second 101 to 179 in steps of 13, with no number in common.
            v.osc2Lanes[k] = uniform(seed + 101u + 13u * static_cast<std::uint32_t>(k));
        }
        v.osc1Lanes[kLanes - 1] = v.osc2Lanes[kLanes - 1] = 0.0f;
        v.osc1Phase = v.osc2Phase = v.subPhase = 0.0f;
        for (float& s : v.ladder) s = 0.0f;
        v.ampStage = v.filterStage = kIdle;
        v.ampLevel = v.filterLevel = 0.0f;
        v.countdown = 0;
        v.noiseState = seed | 1u;
    }
    v.active = 1;
    v.lfoPhase = 0.0f;
    v.ampStage = kAttack;
    v.filterStage = kAttack;
    v.fade = 0.0f;
    v.lfoCounter = seed;
    // Maps the random value from [0, 1) to [-1, 1).
    v.holdValue = 2.0f * uniform(seed ^ 0x5BD1E995u) - 1.0f;
}

// Strikes a sounding mono voice again without clearing phases, filter or levels. It leaves held
// and sustained to monoNoteOn, and uses noteCounter_, which noteOn has already advanced. With
// glide on, the pitch slides from where it is.
void Quellis::restartInPlace(Voice& v, std::int32_t note, std::uint32_t seed, float velocity) {
    v.velocity = velocity;
    v.note = note;
    v.targetPitch = static_cast<float>(note);
    v.age = noteCounter_;
    v.lfoCounter = seed;
    v.lfoPhase = 0.0f;
    v.fade = 0.0f;
    v.ampStage = kAttack;
    v.filterStage = kAttack;
    v.holdValue = 2.0f * uniform(seed ^ 0x5BD1E995u) - 1.0f;
    v.active = 1;
    if (!vc_.glideOn) v.currentPitch = static_cast<float>(note);
}

void Quellis::removeHeld(std::int32_t note) {
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < heldCount_; ++i) {
        // Closes the gap in place and keeps the order: removing 64 from 60, 64, 67 leaves 60, 67.
        // A note that is not in the list changes nothing.
        if (heldList_[i] != note) heldList_[kept++] = heldList_[i];
    }
    heldCount_ = kept;
}

void Quellis::monoNoteOn(std::int32_t note, std::uint32_t seed, float velocity) {
    Voice& v = voices_[0];
    // Removing the key first prevents duplicates and moves a repeated key to the newest place.
    removeHeld(note);
    if (heldCount_ == kHeldNotes) {
        // With the list full, the oldest key is forgotten to make room.
        for (std::int32_t i = 1; i < heldCount_; ++i) heldList_[i - 1] = heldList_[i];
        --heldCount_;
    }
    // Must be read before the new key is added, or it would be true every time.
    const bool othersHeld = heldCount_ > 0;
    heldList_[heldCount_++] = note;
    if (othersHeld && v.active) {
        if (mode_ == kLegato && v.held) {
            // Legato: the sounding voice only changes its note.
            v.note = note;
            v.targetPitch = static_cast<float>(note);
            if (!vc_.glideOn) v.currentPitch = static_cast<float>(note);
        } else {
            restartInPlace(v, note, seed, velocity);
        }
    } else if (v.active) {
        restartInPlace(v, note, seed, velocity);
    } else {
        startVoice(v, note, false, noteCounter_, velocity, freshStartPitch(note), seed);
    }
    v.held = 1;
    v.sustained = 0;
    lastNote_ = static_cast<float>(note);
}

void Quellis::monoNoteOff(std::int32_t note) {
    removeHeld(note);
    Voice& v = voices_[0];
    // Releasing a key that is not the sounding one only takes it off the list: with 60 and 64 down
    // and 64 sounding, letting go of 60 changes nothing audible.
    if (!v.active || v.note != note || !v.held) return;
    if (heldCount_ > 0) {
        // Back to the most recently pressed key that is still down.
        const std::int32_t back = heldList_[heldCount_ - 1];
        // The envelopes are not restarted, in mono as well as in legato mode; only the pitch
        // returns.
        v.note = back;
        v.targetPitch = static_cast<float>(back);
        lastNote_ = static_cast<float>(back);
        if (!vc_.glideOn) v.currentPitch = static_cast<float>(back);
    } else {
        letGo(v, sustain_);
    }
}
