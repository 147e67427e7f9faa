/*
 * Paints the icon pixel by pixel, appending four bytes for each.
 */
#include "desktop/icone_bandeja.h"

#include <array>

namespace zelto::desktop {

std::vector<std::uint8_t> iconeZELTO() {
  std::vector<std::uint8_t> px;
  px.reserve(kLadoIcone * kLadoIcone * 4);
  for (int y = 0; y < kLadoIcone; ++y) {
    for (int x = 0; x < kLadoIcone; ++x) {
      std::array<std::uint8_t, 4> c{};
      // Tested first, since corner pixels such as (0, 0) also meet the edge test below: in row 0,
      // x from 0 to 4 and from 17 to 21 stay transparent.
      if (x + y <= 4 || x - y >= 17 || y - x >= 17 || x + y >= 38) {
        c = {0, 0, 0, 0};
      } else if (x >= 5 && x <= 16 && y >= 9 && y <= 12) {
        c = {255, 255, 255, 255};
      } else if (x < 2 || y < 2 || x > 19 || y > 19) {
        c = {255, 10, 40, 90};
      } else {
        c = {255, 16, 64, 140};
      }
      px.insert(px.end(), c.begin(), c.end());
    }
  }
  return px;
}

}  // namespace zelto::desktop
