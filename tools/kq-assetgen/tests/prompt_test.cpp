/*
 * Pins down the text functions behind the asset generator: style words, size checks, prompt
 * wording, slugs with their default paths, and the request and response bodies of the image
 * service. Each test passes literal input to a function and compares what comes back. The tables
 * stream the current input after the assertion, so a failing row names itself. Prompts and JSON
 * are compared whole, so one changed space or a different key order fails here.
 */
#include <gtest/gtest.h>

#include "generate.hpp"
#include "prompt.hpp"

using namespace kq::assetgen;

// An unmatched word gives PixelArt instead of an error. Matching ignores case but does no trimming
// or respelling, so " cartoon" with its leading space and "flat icon" without the hyphen both end
// up as PixelArt.
TEST(Styles, WordsInAnyCaseAndUnknownWordsArePixelArt) {
    const std::pair<const char*, SpriteStyle> sprites[] = {
        {"pixel-art", SpriteStyle::PixelArt}, {"cartoon", SpriteStyle::Cartoon},
        {"REALISTIC", SpriteStyle::Realistic}, {"flat-icon", SpriteStyle::FlatIcon},
        {"FLAT", SpriteStyle::FlatIcon},       {"Icon", SpriteStyle::FlatIcon},
        {"fantasy", SpriteStyle::Fantasy},     {"watercolor", SpriteStyle::PixelArt},
        {"painterly", SpriteStyle::PixelArt},  {"", SpriteStyle::PixelArt},
        {" cartoon", SpriteStyle::PixelArt},   {"flat icon", SpriteStyle::PixelArt},
    };
    for (const auto& [word, style] : sprites) EXPECT_EQ(SpriteStyle::from_str(word), style) << word;

    // Textures have a word list of their own: "painterly" is a style here but unknown for sprites,
    // while "cartoon" and "flat" are the other way round. "stylised" with an s is not an accepted
    // spelling.
    const std::pair<const char*, TextureStyle> textures[] = {
        {"pixel-art", TextureStyle::PixelArt},  {"Realistic", TextureStyle::Realistic},
        {"PAINTERLY", TextureStyle::Painterly}, {"stylized", TextureStyle::Stylized},
        {"stylised", TextureStyle::PixelArt},   {"cartoon", TextureStyle::PixelArt},
        {"flat", TextureStyle::PixelArt},
    };
    for (const auto& [word, style] : textures) EXPECT_EQ(TextureStyle::from_str(word), style) << word;
}

TEST(Sizes, ExactTextsOnly) {
    for (const char* size : {"256x256", "512x512", "1024x1024", "1024x1792", "1792x1024"})
        EXPECT_TRUE(is_valid_size(size)) << size;
    // "1792x1792" joins two side lengths that are accepted elsewhere, which shows that whole texts
    // are matched and numbers are not parsed. The last entry uses the multiplication sign in place
    // of the letter x.
    for (const char* size : {"512X512", "512x512 ", " 512x512", "512", "2048x2048", "1792x1792", "", "512×512"})
        EXPECT_FALSE(is_valid_size(size)) << size;
}

TEST(Prompts, EveryStyleAndSwitch) {
    EXPECT_EQ(build_sprite_prompt("a dragon", SpriteStyle::Fantasy, true),
              "A game sprite of a dragon. fantasy RPG art style, painterly, rich colors art style. transparent "
              "background, isolated object. Game-ready asset, clean edges, suitable for a 2D game.");
    // An empty description is not refused; the template simply closes around it and leaves "of .".
    // With the switch off, "transparent background, isolated object" becomes "clean background".
    EXPECT_EQ(build_sprite_prompt("", SpriteStyle::PixelArt, false),
              "A game sprite of . pixel art style, 16-bit aesthetic, crisp pixels art style. clean background. "
              "Game-ready asset, clean edges, suitable for a 2D game.");
    const std::pair<SpriteStyle, const char*> sprite_phrases[] = {
        {SpriteStyle::Cartoon, "cartoon style, bold outlines, vibrant colors"},
        {SpriteStyle::Realistic, "semi-realistic game art, detailed shading"},
        {SpriteStyle::FlatIcon, "flat design, minimal shading, icon style"},
    };
    for (const auto& [style, phrase] : sprite_phrases)
        EXPECT_EQ(build_sprite_prompt("x", style, false),
                  std::string("A game sprite of x. ") + phrase +
                      " art style. clean background. Game-ready asset, clean edges, suitable for a 2D game.");

    EXPECT_EQ(build_texture_prompt("stone dungeon wall", TextureStyle::PixelArt, true),
              "A stone dungeon wall game texture. pixel art style, crisp, game-ready. seamlessly tileable, no visible "
              "seams, repeating pattern. Suitable for use as a 2D game surface material.");
    const std::pair<TextureStyle, const char*> texture_phrases[] = {
        {TextureStyle::Realistic, "realistic, photographic quality, detailed"},
        {TextureStyle::Painterly, "painterly, artistic brushwork, expressive"},
        {TextureStyle::Stylized, "stylized, artistic, distinctive visual style"},
    };
    // With the switch off, the tiling sentence is replaced by "high-detail game texture" and the
    // rest of the template stays the same.
    for (const auto& [style, phrase] : texture_phrases)
        EXPECT_EQ(build_texture_prompt("wooden floor", style, false),
                  std::string("A wooden floor game texture. ") + phrase +
                      ". high-detail game texture. Suitable for use as a 2D game surface material.");
}

TEST(Slugs, LettersAndDigitsOfAnyScript) {
    // A run of other characters becomes one hyphen, and runs at either end vanish. In the last row
    // the invalid byte joins the spaces around it, giving a single hyphen. The space after \xff
    // also ends the hex escape, which would otherwise take in the b of "byte".
    const std::pair<const char*, const char*> cases[] = {
        {"A Red Knight, with a Sword!", "a-red-knight-with-a-sword"},
        {"  __Stone   Wall__ ", "stone-wall"},
        {"tile_01--v2", "tile-01-v2"},
        {"Épée ÜBER 東京 ٣ Ⅻ", "épée-über-東京-٣-ⅻ"},  // letters and digits of other scripts stay
        {"ΟΔΟΣ", "οδος"},                            // full case mapping: the final sigma
        {"🐉 dragon 🐉", "dragon"},
        {"!!! ---", ""},
        {"", ""},
        {"bad \xff byte", "bad-byte"},
    };
    for (const auto& [description, slug] : cases) EXPECT_EQ(description_to_slug(description), slug) << description;
}

TEST(Slugs, DefaultPaths) {
    EXPECT_EQ(default_sprite_path("a-red-knight"), std::filesystem::path("assets/sprites/a-red-knight.png"));
    EXPECT_EQ(default_texture_path("stone-wall"), std::filesystem::path("assets/textures/stone-wall.png"));
    // An empty slug is not replaced by a default name, and a description such as "!!! ---" does
    // produce one.
    EXPECT_EQ(default_sprite_path(""), std::filesystem::path("assets/sprites/.png"));
}

TEST(ImageApi, RequestBodyAndEndpoint) {
    ImageRequest request;
    request.prompt = "a \"quoted\"\nline é";
    request.size = "1024x1792";
    request.quality = "high";
    EXPECT_EQ(request.to_json(),
              "{\"prompt\":\"a \\\"quoted\\\"\\nline é\",\"model\":\"gpt-image-1\",\"n\":1,\"size\":\"1024x1792\","
              "\"quality\":\"high\",\"output_format\":\"png\"}");

    // A given base loses its trailing slashes, so "9//" becomes "9/v1", but keeps a path of its
    // own such as "/openai".
    EXPECT_EQ(generations_endpoint(std::nullopt), "https://api.openai.com/v1/images/generations");
    EXPECT_EQ(generations_endpoint("http://127.0.0.1:9//"), "http://127.0.0.1:9/v1/images/generations");
    EXPECT_EQ(generations_endpoint("https://proxy.example/openai"),
              "https://proxy.example/openai/v1/images/generations");
}

TEST(ImageApi, ResponseReading) {
    // Unknown fields are ignored. A null and an absent b64_json both read as nullopt, and their
    // entries still count, hence three.
    auto ok = ImageResponse::parse(
        R"({"created":1,"data":[{"b64_json":"QUJD","revised_prompt":"x"},{"b64_json":null},{}],"usage":{}})");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    ASSERT_EQ(ok->data.size(), 3u);
    EXPECT_EQ(ok->data[0].b64_json, "QUJD");
    EXPECT_EQ(ok->data[1].b64_json, std::nullopt);
    EXPECT_EQ(ok->data[2].b64_json, std::nullopt);
    // An empty list parses successfully, so having no images must be checked separately from a
    // parse error.
    EXPECT_TRUE(ImageResponse::parse(R"({"data":[]})")->data.empty());

    // The second text is a fragment looked for inside the message, so the wording around it may
    // change freely.
    const std::pair<const char*, const char*> bad[] = {
        {"", "unexpected end of input"},
        {"not json", "invalid literal"},
        {"{}", "missing field `data`"},
        {"[]", "invalid type: sequence, expected struct ImageResponse"},
        {R"({"data":null})", "invalid type: null, expected a sequence"},
        {R"({"data":{"b64_json":"QUJD"}})", "invalid type: map, expected a sequence"},
        {R"({"data":["QUJD"]})", "expected struct ImageData"},
        {R"({"data":[{"b64_json":"QUJD"},5]})", "expected struct ImageData"},
        {R"({"data":[{"b64_json":12}]})", "invalid type: integer `12`, expected a string"},
        {R"({"data":[],"data":[]})", "duplicate"},
        {R"({"data":[]} trailing)", "expected end of input"},
    };
    for (const auto& [body, part] : bad) {
        auto r = ImageResponse::parse(body);
        // This must be an ASSERT, because the next line reads the error, which exists only when
        // parsing failed.
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_NE(r.error().message().find(part), std::string::npos) << body << " -> " << r.error().message();
    }
}
