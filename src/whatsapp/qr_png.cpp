/*
 * Encodes the text as a QR matrix, paints it in black on a white 320 x 320 buffer, and has libpng
 * compress that buffer into a string through a write callback. The whole picture exists before
 * libpng starts, because its errors jump out of the writing steps.
 */
#include "whatsapp/qr_png.h"

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

#include "base/formato.h"

namespace zelto::whatsapp {

namespace {

constexpr int kMargemMinima = 4;  // modules of quiet zone the readers expect

void escreverNoTexto(png_structp png, png_bytep dados, png_size_t n) {
  auto* saida = static_cast<std::string*>(png_get_io_ptr(png));
  saida->append(reinterpret_cast<const char*>(dados), n);
}

// Given a null flush callback, libpng installs its default one, which treats the io pointer as a
// FILE*; here that pointer is a string.
void semFlush(png_structp) {}

}  // namespace

Resultado<std::string> pngDoQr(std::string_view texto) {
  // The encoder reads up to a terminating NUL, which a string_view need not have.
  const std::string copia(texto);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(copia.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) return falha("codificar QR", erroDoSistema("qrencode", errno));
  const int modulos = qr->width;
  // Integer division keeps modules on whole pixels. For 57 modules, 320 / (57 + 8) = 4, the
  // drawing is 228 pixels wide and starts at (320 - 228) / 2 = 46; the rounding remainder widens
  // the margin.
  const int escala = kLadoQr / (modulos + 2 * kMargemMinima);
  if (escala < 1) return falha("texto grande demais para um QR de 320 pixels", Tipo::Invalido);
  const int desenho = modulos * escala;
  const int origem = (kLadoQr - desenho) / 2;

  std::vector<png_byte> imagem(static_cast<std::size_t>(kLadoQr) * kLadoQr, 0xff);
  for (int y = 0; y < modulos; ++y) {
    for (int x = 0; x < modulos; ++x) {
      // Only the lowest bit of a qrencode byte is the module's colour; the higher bits describe
      // its role in the symbol.
      if ((qr->data[y * modulos + x] & 1) == 0) continue;
      for (int dy = 0; dy < escala; ++dy) {
        png_byte* linha = &imagem[static_cast<std::size_t>(origem + y * escala + dy) * kLadoQr];
        std::fill_n(linha + origem + x * escala, escala, png_byte{0});
      }
    }
  }

  std::string saida;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return falha("gerar PNG: png_create_write_struct falhou");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return falha("gerar PNG: png_create_info_struct falhou");
  }
  std::vector<png_bytep> linhas(kLadoQr);
  for (int y = 0; y < kLadoQr; ++y) linhas[y] = &imagem[static_cast<std::size_t>(y) * kLadoQr];
  // libpng reports errors by longjmp; nothing with a destructor is created past this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return falha("gerar PNG: libpng falhou");
  }
  png_set_write_fn(png, &saida, escreverNoTexto, semFlush);
  png_set_IHDR(png, info, kLadoQr, kLadoQr, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, linhas.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return saida;
}

}  // namespace zelto::whatsapp
