// How loud a take is: its peak and RMS level, a level for every 100 ms, the
// live meter and the summary's sparkline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

double decibels(double rms);

struct Levels {
    std::vector<double> blockRms; // one per 100 ms
    double sumSquares = 0;
    std::uint64_t samples = 0;
    std::uint64_t fullScale = 0; // samples at the largest value either way
    int peak = 0;
    double blockSquares = 0;
    int blockSamples = 0;
    double lastBlockDb = -120;

    void add(std::int16_t s);
};

// Redraws the meter line on standard error.
void meter(const Levels& levels, double elapsed);

// The loudness of the take in at most 60 characters.
std::string sparkline(const std::vector<double>& blocks);
