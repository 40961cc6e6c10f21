/*
 * Turns the words of the command line into the texts of a request: a style word becomes a fixed
 * phrase, and description, phrase and switch are joined into one prompt. Style words are matched
 * without regard to case and fall back to pixel-art, while sizes must match exactly and can be
 * refused. The slug is worked out separately from the description and affects only the default
 * file name, not the prompt. The functions share no state, so they can be called in any order.
 */
#include "prompt.hpp"

#include <array>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::assetgen {

SpriteStyle SpriteStyle::from_str(std::string_view word) {
    const std::string lower = support::to_lower(word);
    if (lower == "cartoon") return Cartoon;
    if (lower == "realistic") return Realistic;
    if (lower == "flat-icon" || lower == "flat" || lower == "icon") return FlatIcon;
    if (lower == "fantasy") return Fantasy;
    return PixelArt;
}

std::string_view SpriteStyle::phrase() const {
    switch (value_) {
        case Cartoon: return "cartoon style, bold outlines, vibrant colors";
        case Realistic: return "semi-realistic game art, detailed shading";
        case FlatIcon: return "flat design, minimal shading, icon style";
        case Fantasy: return "fantasy RPG art style, painterly, rich colors";
        // Leaves the switch for the return below, so the function returns a phrase even for a
        // value outside the enumerators. Without a default label, compilers can still warn about a
        // style that is added but not handled.
        case PixelArt: break;
    }
    return "pixel art style, 16-bit aesthetic, crisp pixels";
}

TextureStyle TextureStyle::from_str(std::string_view word) {
    const std::string lower = support::to_lower(word);
    if (lower == "realistic") return Realistic;
    if (lower == "painterly") return Painterly;
    if (lower == "stylized") return Stylized;
    return PixelArt;
}

std::string_view TextureStyle::phrase() const {
    switch (value_) {
        case Realistic: return "realistic, photographic quality, detailed";
        case Painterly: return "painterly, artistic brushwork, expressive";
        case Stylized: return "stylized, artistic, distinctive visual style";
        case PixelArt: break;
    }
    return "pixel art style, crisp, game-ready";
}

bool is_valid_size(std::string_view size) {
    static constexpr std::array<std::string_view, 5> kSizes = {"256x256", "512x512", "1024x1024", "1024x1792",
                                                               "1792x1024"};
    // Compares the text itself, so "512X512" and an empty string are both refused.
    for (auto valid : kSizes)
        if (size == valid) return true;
    return false;
}

std::string build_sprite_prompt(std::string_view description, SpriteStyle style, bool transparent) {
    std::string prompt = "A game sprite of ";
    // The description goes in as typed, with its own spaces and punctuation: "Sword!" is followed
    // by the added full stop as "Sword!.".
    prompt += description;
    prompt += ". ";
    prompt += style.phrase();
    prompt += " art style. ";
    prompt += transparent ? "transparent background, isolated object" : "clean background";
    prompt += ". Game-ready asset, clean edges, suitable for a 2D game.";
    return prompt;
}

std::string build_texture_prompt(std::string_view description, TextureStyle style, bool tileable) {
    std::string prompt = "A ";
    prompt += description;
    prompt += " game texture. ";
    prompt += style.phrase();
    prompt += ". ";
    prompt += tileable ? "seamlessly tileable, no visible seams, repeating pattern" : "high-detail game texture";
    prompt += ". Suitable for use as a 2D game surface material.";
    return prompt;
}

std::string description_to_slug(std::string_view description) {
    std::string slug;
    bool pending_dash = false;
    // Works on code points rather than bytes, so a letter of several UTF-8 bytes is tested and
    // kept as a whole.
    for (char32_t cp : support::utf8_decode(support::to_lower(description))) {
        if (!support::is_alphanumeric(cp)) {
            pending_dash = true;
            continue;
        }
        // The dash is held back until the next letter or digit. In "  __Stone   Wall__ " the
        // leading characters find the slug empty and add none, the three spaces give a single
        // dash, and the trailing ones are never followed by a letter: "stone-wall".
        if (pending_dash && !slug.empty()) slug += '-';
        pending_dash = false;
        support::utf8_append(slug, cp);
    }
    return slug;
}

}  // namespace kq::assetgen
