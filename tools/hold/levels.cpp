#include "levels.h"

#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

double decibels(double rms) {
    return rms > 0 ? 20 * std::log10(rms / 32768.0) : -120.0;
}

void Levels::add(std::int16_t s) {
    const double v = s;
    sumSquares += v * v;
    blockSquares += v * v;
    ++samples;
    const int size = std::abs(static_cast<int>(s));
    peak = std::max(peak, size);
    // A sample at either end of the range is where the signal was cut off.
    if (size >= 32767)
        ++fullScale;
    if (++blockSamples == static_cast<int>(sampleRate / 10)) {
        const double rms = std::sqrt(blockSquares / blockSamples);
        blockRms.push_back(rms);
        lastBlockDb = decibels(rms);
        blockSquares = 0;
        blockSamples = 0;
    }
}

void meter(const Levels& levels, double elapsed) {
    constexpr int width = 30;
    const double db = std::max(-60.0, levels.lastBlockDb);
    const int filled = static_cast<int>((db + 60) / 60 * width + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, ' ');
    std::fprintf(stderr, "\r%6.1f s [%s] %6.1f dBFS ", elapsed, bar.c_str(),
                 levels.lastBlockDb <= -120 ? -INFINITY : levels.lastBlockDb);
    std::fflush(stderr);
}

std::string sparkline(const std::vector<double>& blocks) {
    static const char* const bars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    if (blocks.empty())
        return "";
    const std::size_t columns = std::min<std::size_t>(60, blocks.size());
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t from = c * blocks.size() / columns;
        const std::size_t to = std::max(from + 1, (c + 1) * blocks.size() / columns);
        double squares = 0;
        for (std::size_t i = from; i < to; ++i)
            squares += blocks[i] * blocks[i];
        const double db = decibels(std::sqrt(squares / static_cast<double>(to - from)));
        const int level = std::clamp(static_cast<int>((db + 60) / 60 * 8), 0, 7);
        line += bars[level];
    }
    return line;
}
