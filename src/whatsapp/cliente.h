#pragma once
// What the instance asks of a WhatsApp multi-device client. No client ships with the agent yet:
// the instance starts without one and every route gives its no-client answer. Any thread.

#include <optional>
#include <string>

namespace zelto::whatsapp {

class ClienteWhatsapp {
 public:
  virtual ~ClienteWhatsapp() = default;
  virtual bool estaLogado() const = 0;
  virtual bool estaConectado() const = 0;
  // False when the client has no device store at all.
  virtual bool temStore() const = 0;
  // The device's own JID in text form; nullopt until the device is paired.
  virtual std::optional<std::string> jidProprio() const = 0;
  virtual std::string nomePush() const = 0;
};

}  // namespace zelto::whatsapp
