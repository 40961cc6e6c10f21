#include "support/error.hpp"

namespace support {

std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        for (size_t i = 1; i < chain_.size(); ++i) {
            if (chain_.size() > 2) {
                std::string number = std::to_string(i - 1);
                out += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": " +
                       chain_[i] + "\n";
            } else
                out += "    " + chain_[i] + "\n";
        }
    }
    return out;
}

}  // namespace support
