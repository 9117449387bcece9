/*
 * Catches the drop count while GIO parses control messages: Deserialize decodes it into a
 * thread-local, which TakeThreadDropCount reads and clears on the same thread.
 */
#include "gstserver/drop_count_message.h"

#include <gio/gio.h>

#include "platform/udp_receive.h"

namespace {

thread_local int64_t threadDrops = 0;

GType DropCountMessageType();

GSocketControlMessage* Deserialize(int level, int type, gsize size, gpointer data) {
  int64_t drops = 0;
  // Any other message is left to the classes that know it.
  if (!DecodeDropCount(level, type, data, size, &drops)) return nullptr;
  // Overwrites rather than adds, since the kernel's count is already a running total for the
  // socket.
  threadDrops = drops;
  // The empty instance only tells GIO the message was recognised; it carries no count.
  return G_SOCKET_CONTROL_MESSAGE(g_object_new(DropCountMessageType(), nullptr));
}

// Never sent: it serialises as nothing.
gsize Size(GSocketControlMessage*) { return 0; }
int Level(GSocketControlMessage*) { return 0; }
int Type(GSocketControlMessage*) { return 0; }
void Serialize(GSocketControlMessage*, gpointer) {}

void ClassInit(gpointer klass, gpointer) {
  auto* message = static_cast<GSocketControlMessageClass*>(klass);
  message->get_size = Size;
  message->get_level = Level;
  message->get_type = Type;
  message->serialize = Serialize;
  message->deserialize = Deserialize;
}

GType DropCountMessageType() {
  // Static initialisation runs once even when threads race here, so the name is registered only
  // once.
  static const GType type = g_type_register_static_simple(
      G_TYPE_SOCKET_CONTROL_MESSAGE, "TikloDropCountMessage", sizeof(GSocketControlMessageClass),
      ClassInit, sizeof(GSocketControlMessage), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

void RegisterDropCountMessage() { DropCountMessageType(); }

int64_t TakeThreadDropCount() {
  const int64_t drops = threadDrops;
  threadDrops = 0;
  return drops;
}
