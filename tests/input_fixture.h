// A small, valid parameter file whose values tests can change one by one.
#pragma once

#include <string>
#include <vector>

struct input_fixture {
    std::string title = "test run";
    std::string nmax = "4";
    std::string tmax = "0.3", delta_t = "0.1";
    std::string nslit = "2", nout = "3", ns = "10";
    std::string vx0 = "1.0", vy0 = "0.0";
    std::string xd = "5.0", yd = "10.0";
    std::string xs = "0.0", ys = "1.0", y1 = "2.0";
    std::string q = "0.0", rx0 = "-1.0";
    std::string yrange = "3.0";
    std::vector<std::string> bars; // "x, y" per bar

    std::string text() const {
        std::string s = title + "\n" + nmax + "\n" + tmax + ", " + delta_t + "\n" + nslit + ", " +
                        nout + ", " + ns + "\n" + vx0 + ", " + vy0 + "\n" + xd + ", " + yd + "\n" +
                        xs + ", " + ys + ", " + y1 + "\n" + q + ", " + rx0 + "\n" + yrange + "\n" +
                        std::to_string(bars.size()) + "\n";
        for (const auto& b : bars)
            s += b + "\n";
        return s;
    }
};
