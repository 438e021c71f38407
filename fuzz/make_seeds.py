#!/usr/bin/env python3
"""Writes the small seed corpora in fuzz/corpus/<target>/. Run from anywhere; rerun after editing."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# List files: header, plain, quoted and comma items, no final line end, LF only.
put("listfile", "plain.tb", b"Tombolix Save List\r\n/home/me/a.mid\r\n/home/me/b.wav\r\n")
put("listfile", "quoted.tb", b'Tombolix Save List\r\n"/music/x, y.wav"\r\n  /music/z.mid\r\n')
put("listfile", "header_only.tb", b"Tombolix Save List\r\n")
put("listfile", "no_final_end.tb", b"Tombolix Save List\n/a/b.mid,/c/d.wav")
put("listfile", "not_a_list.tb", b"tombolix save list\r\n/x.mid\r\n")

# REGEDIT4: the settings file as the program writes it, plus hex values, a default value and escapes.
reg_head = b"REGEDIT4\r\n\r\n"
put("regedit4", "settings.reg", reg_head +
    b"[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix]\r\n\"Version\"=\"1.6\"\r\n\r\n"
    b"[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n"
    b"\"File Path\"=\"/home/me/Music\"\r\n\"Repeat Play\"=\" 1\"\r\n\"Random Play\"=\"0\"\r\n\r\n")
put("regedit4", "types.reg", reg_head +
    b"[HKEY_LOCAL_MACHINE\\A]\r\n@=\"default\"\r\n\"Odd\"=hex(1):31,00,32,00\r\n"
    b"\"Bin\"=hex:00,ff,10\r\n\"Num\"=dword:0000002a\r\n\"Esc\"=\"a\\\\b\\\"c\"\r\n\r\n")
put("regedit4", "lf_only.reg", b"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\B\\C]\n\"x\"=\"y\"\n")
put("regedit4", "broken_section.reg", reg_head + b"[HKEY_LOCAL_MACHINE\\\\bad]\r\n\"x\"=\"y\"\r\n")


# MIDI: format 0 and 1 with tempo changes, running status, RMID.
def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def smf(fmt, division, tracks):
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division)
    for t in tracks:
        out += b"MTrk" + struct.pack(">I", len(t)) + t
    return out


eot = b"\xff\x2f\x00"
note = vlq(0) + b"\x90\x45\x64" + vlq(480) + b"\x80\x45\x00"
put("midifile", "format0.mid", smf(0, 480, [note + vlq(0) + eot]))
put("midifile", "format1_tempo.mid", smf(1, 96, [
    vlq(0) + b"\xff\x51\x03\x03\xd0\x90" + vlq(96) + b"\xff\x51\x03\x0f\x42\x40" + vlq(0) + eot,
    vlq(0) + b"\x90\x3c\x64" + vlq(0) + b"\x40\x64" + vlq(192) + b"\x3c\x00" + vlq(0) + b"\x40\x00" + vlq(0) + eot]))
body = smf(0, 480, [note + vlq(0) + eot])
put("midifile", "rmid.rmi", b"RIFF" + struct.pack("<I", 12 + len(body)) + b"RMIDdata" +
    struct.pack("<I", len(body)) + body)


# Sampled files: PCM 16 mono and stereo, 8-bit, float, and a header at the edge of the accepted rates.
def wav(rate, channels, bits, frames, fmt=1):
    align = channels * bits // 8
    data = bytes((i * 37) & 0xFF for i in range(frames * align))
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * align, align, bits) +
            b"data" + struct.pack("<I", len(data)) + data)


put("sampledfile", "pcm16_mono.wav", wav(44100, 1, 16, 64))
put("sampledfile", "pcm16_stereo.wav", wav(48000, 2, 16, 64))
put("sampledfile", "pcm8_6ch.wav", wav(22050, 6, 8, 32))
put("sampledfile", "float.wav", wav(96000, 2, 32, 16, fmt=3))
put("sampledfile", "edge_rate.wav", wav(768000, 1, 16, 32))
