#pragma once
// The tray's icon, painted in code so that no image file has to travel with the agent: a dark
// blue rounded square with a white bar. Any thread.

#include <cstdint>
#include <vector>

namespace zelto::desktop {

inline constexpr int kLadoIcone = 22;
// 22 x 22 pixels, rows top to bottom, 4 bytes per pixel in the order alpha, red, green, blue.
std::vector<std::uint8_t> iconeZELTO();

}  // namespace zelto::desktop
