// The device's own group arithmetic and pairing answer, as an oracle for the
// page's JavaScript. One command per line on stdin, one JSON line out:
//   add <P> <Q>        -> {"r": hex of P + Q}
//   neg <P>            -> {"r": hex of -P}
//   mult <P> <S>       -> {"r": hex of [S]P}, S being 64 hex digits (32 bytes little-endian)
//   decode <P>         -> {"r": hex of the decoded point}
//   respond <PIN> <X>  -> {"deviceShare", "expectedClientConfirm", "deviceConfirm", "token"}
// Any point that does not decode, or a refused answer, gives {"r": null}.
#include <array>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "device/core/ed25519.h"
#include "device/core/hex.h"
#include "device/web/spake2.h"

namespace {

std::string result(const std::string& hex) { return "{\"r\":\"" + hex + "\"}"; }

const std::string kRefused = "{\"r\":null}";

std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    if (op == "respond") {
        vorn::Spake2 spake;
        if (!spake.respond(a, b)) return kRefused;
        return "{\"deviceShare\":\"" + spake.deviceShare + "\",\"expectedClientConfirm\":\"" +
               spake.expectedClientConfirm + "\",\"deviceConfirm\":\"" + spake.deviceConfirm +
               "\",\"token\":\"" + spake.token + "\"}";
    }
    vorn::EdPoint p;
    if (!vorn::pointFromHex(a, p)) return kRefused;
    if (op == "decode") return result(vorn::pointToHex(p));
    if (op == "neg") return result(vorn::pointToHex(vorn::pointNegate(p)));
    if (op == "add") {
        vorn::EdPoint q;
        if (!vorn::pointFromHex(b, q)) return kRefused;
        return result(vorn::pointToHex(vorn::pointAdd(p, q)));
    }
    if (op == "mult") {
        std::array<std::uint8_t, 32> scalar{};
        if (!vorn::decodeHex32(b, scalar.data())) return kRefused;
        return result(vorn::pointToHex(vorn::scalarMult(p, scalar)));
    }
    return "{\"error\":\"unknown command\"}";
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << answer(line) << '\n';
    return 0;
}
