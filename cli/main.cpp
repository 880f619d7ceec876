// corvaluneplayer-cli: the player edition's renderer of MIDI files.
#include <iostream>

#include "app/render/cli.hpp"

int main(int argc, char** argv) {
    return corvalune::app::player_cli_main(argc, argv, std::cout, std::cerr);
}
