// Prompts of the asset generator: the art styles of sprites and textures,
// the valid image sizes, the prompt texts sent to the image service and the
// slug that names a generated file after its description.
#pragma once

#include <string>
#include <string_view>

namespace kq::assetgen {

// One of the five sprite art styles, each with a fixed style phrase.
class SpriteStyle {
public:
    enum Value : unsigned char { PixelArt, Cartoon, Realistic, FlatIcon, Fantasy };
    constexpr SpriteStyle(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    bool operator==(const SpriteStyle&) const = default;

    // The style named by a word in any letter case; every unknown word is pixel-art.
    static SpriteStyle from_str(std::string_view word);
    std::string_view phrase() const;

private:
    Value value_;
};

// One of the four texture art styles, each with a fixed style phrase.
class TextureStyle {
public:
    enum Value : unsigned char { PixelArt, Realistic, Painterly, Stylized };
    constexpr TextureStyle(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    bool operator==(const TextureStyle&) const = default;

    // The style named by a word in any letter case; every unknown word is pixel-art.
    static TextureStyle from_str(std::string_view word);
    std::string_view phrase() const;

private:
    Value value_;
};

inline constexpr std::string_view kDefaultSize = "512x512";

// True for exactly "256x256", "512x512", "1024x1024", "1024x1792" and "1792x1024".
bool is_valid_size(std::string_view size);

// "A game sprite of {description}. {style phrase} art style. {background}. Game-ready asset, ..."
std::string build_sprite_prompt(std::string_view description, SpriteStyle style, bool transparent);

// "A {description} game texture. {style phrase}. {tiling}. Suitable for use as a 2D game surface material."
std::string build_texture_prompt(std::string_view description, TextureStyle style, bool tileable);

// The description lower-cased, every character that is not a letter or a
// digit (of any script) made a "-", runs of "-" joined and the ends trimmed:
// "A Red Knight, with a Sword!" gives "a-red-knight-with-a-sword". A
// description without letters or digits gives the empty slug.
std::string description_to_slug(std::string_view description);

}  // namespace kq::assetgen
