#pragma once
// The checks a converter's WAV passes before it is encoded: a converter may exit 0 and
// still leave a file that holds no audio or was cut short.
#include <filesystem>

namespace elvoria::retro {

// The file opens as audio (UADE's raw PCM when `raw`) and holds at least one frame.
bool holds_audio(const std::filesystem::path& wav, bool raw = false);

// The WAV's header and its length agree: its data chunk lies inside the file. `strict`
// also refuses a length left open or zero.
bool wav_whole(const std::filesystem::path& wav, bool strict);

}  // namespace elvoria::retro
