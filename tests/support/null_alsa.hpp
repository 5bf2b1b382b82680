#pragma once
// ALSA pointed at a null default device, so that PortAudio has an output on a machine without a
// sound card.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace dovrel::test {

// Points ALSA at a configuration whose default device is the null device, unless the caller's
// environment names one: PortAudio then has a default output whose stream really calls back and
// finishes, unpaced (blocks follow each other as fast as they are filled). An empty ALSA
// configuration makes PortAudio abort, so the file always holds the null device. Call it before
// anything asks for HAS_SD.
inline bool use_null_alsa_device() {
    if (std::getenv("ALSA_CONFIG_PATH") != nullptr) return true;
    const auto conf = std::filesystem::temp_directory_path() /
                      ("dovrel-null-alsa-" + std::to_string(getpid()) + ".conf");
    std::ofstream(conf, std::ios::binary) << "pcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    static const std::string to_remove = conf.string();
    std::atexit([] { std::remove(to_remove.c_str()); });
    return true;
}

// Whether a program that set the null device up must find live playback: when it was built with
// PortAudio (its test target defines DOVREL_HAVE_PORTAUDIO then).
inline bool live_playback_expected(bool null_alsa_ready) {
#ifdef DOVREL_HAVE_PORTAUDIO
    return null_alsa_ready;
#else
    (void)null_alsa_ready;
    return false;
#endif
}

}  // namespace dovrel::test
