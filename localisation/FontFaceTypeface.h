#pragma once

#include <juce_graphics/juce_graphics.h>

/** A typeface read through FreeType from one face of a font file, including the faces of font
    collections (.ttc), which JUCE's own font list on Linux leaves out. The CJK faces that Debian
    ships come only as collections. Glyphs are loaded when first drawn; characters the face lacks
    have no glyph, so they can be told apart from drawn ones. */
class FontFaceTypeface : public juce::CustomTypeface
{
public:
    ~FontFaceTypeface() override;

    /** The face of the family and style (for example "Noto Sans CJK KR", "Regular") in the font
        collections of the system's and the user's font folders; null when none is installed. */
    static juce::Typeface::Ptr findInstalled (const juce::String& family, const juce::String& style);

    /** The family names of the faces in the font collections of those folders. */
    static juce::StringArray findInstalledFamilies();

protected:
    bool loadGlyphIfPossible (juce::juce_wchar character) override;

private:
    struct Face;
    explicit FontFaceTypeface (std::unique_ptr<Face>);
    /** Opens each face of each collection in turn until visit returns true. */
    static void forEachCollectionFace (const std::function<bool (std::unique_ptr<Face>&)>& visit);

    std::unique_ptr<Face> face;
};
