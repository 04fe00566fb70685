#pragma once
// Program entry of zavelo-vozudida: `.env`, logger, settings, locale tables, store, HTTP
// client, shared state, and the chat-server client until it stops.
#include <string>
#include <string_view>

namespace zavelo_vozudida {

// Merges `.env` of the working directory into the environment; set variables always win.
void load_dotenv();
// Parses `.env` text and sets the variables not yet set (the reading rules of load_dotenv).
void apply_dotenv(std::string_view text);
// Runs the bot; the process exit status.
int main();

}  // namespace zavelo_vozudida
