/*
 * Finds faces inside installed .ttc and .otc collections through FreeType and turns their outlines
 * into JUCE paths on demand. Both searches run through forEachCollectionFace, which opens one face
 * after another and hands each to a visitor. findInstalled moves the matching face into a new
 * typeface, which keeps it open for as long as the typeface lives. loadGlyphIfPossible then reads
 * single characters from that face, with PathBuilder receiving the outline. Outlines and advances
 * are both scaled by ascender minus descender, so they have to change together.
 */
#include "FontFaceTypeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

// Each Face owns a FreeType library of its own, so one can be moved into a typeface while others
// are opened and destroyed.
struct FontFaceTypeface::Face
{
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    Face (const juce::File& file, long index)
    {
        // A failure at either step leaves face null, which is what isOpen reports; the destructor
        // then releases only what was opened.
        if (FT_Init_FreeType (&library) != 0)
            library = nullptr;
        else if (FT_New_Face (library, file.getFullPathName().toRawUTF8(), index, &face) != 0)
            face = nullptr;
    }

    ~Face()
    {
        // The face has to go before its library: FT_Done_FreeType also destroys the faces still
        // open in it, and the pointer here would dangle.
        if (face != nullptr)
            FT_Done_Face (face);
        if (library != nullptr)
            FT_Done_FreeType (library);
    }

    bool isOpen() const { return face != nullptr; }
};

namespace
{
juce::Array<juce::File> collectionFiles()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const juce::File folders[] = { juce::File ("/usr/share/fonts"), juce::File ("/usr/local/share/fonts"),
                                   home.getChildFile (".fonts"), home.getChildFile (".local/share/fonts") };
    juce::Array<juce::File> files;
    for (const auto& folder : folders)
        if (folder.isDirectory())
            files.addArray (folder.findChildFiles (juce::File::findFiles, true, "*.ttc;*.otc"));
    return files;
}

// Outline decomposition into a path in units of the font's height, y pointing down.
struct PathBuilder
{
    juce::Path& path;
    float scale;
    bool open = false;

    juce::Point<float> point (const FT_Vector* v) const { return { (float) v->x * scale, (float) -v->y * scale }; }

    static PathBuilder& of (void* user) { return *static_cast<PathBuilder*> (user); }

    static int moveTo (const FT_Vector* to, void* user)
    {
        auto& b = of (user);
        // FreeType reports no end of a contour, so the start of the next one closes it. The last
        // contour is closed by loadGlyphIfPossible.
        if (b.open)
            b.path.closeSubPath();
        b.path.startNewSubPath (b.point (to));
        b.open = true;
        return 0;
    }
    static int lineTo (const FT_Vector* to, void* user)
    {
        auto& b = of (user);
        b.path.lineTo (b.point (to));
        return 0;
    }
    static int conicTo (const FT_Vector* control, const FT_Vector* to, void* user)
    {
        auto& b = of (user);
        b.path.quadraticTo (b.point (control), b.point (to));
        return 0;
    }
    static int cubicTo (const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user)
    {
        auto& b = of (user);
        b.path.cubicTo (b.point (c1), b.point (c2), b.point (to));
        return 0;
    }
};
} // namespace

FontFaceTypeface::FontFaceTypeface (std::unique_ptr<Face> openedFace) : face (std::move (openedFace))
{
    const auto* f = face->face;
    // FreeType's descender is normally negative: 880 and -120 give a height of 1000 and an ascent
    // of 0.88.
    const auto height = (float) (f->ascender - f->descender);
    setCharacteristics (juce::String::fromUTF8 (f->family_name), juce::String::fromUTF8 (f->style_name),
                        height > 0 ? (float) f->ascender / height : 0.8f, L' ');
}

FontFaceTypeface::~FontFaceTypeface() = default;

void FontFaceTypeface::forEachCollectionFace (const std::function<bool (std::unique_ptr<Face>&)>& visit)
{
    for (const auto& file : collectionFiles())
    {
        // The number of faces is known only once one is open, so count starts at 1 to let index 0
        // through. A file that does not open is left at once for the next.
        for (long index = 0, count = 1; index < count; ++index)
        {
            auto face = std::make_unique<Face> (file, index);
            if (! face->isOpen())
                break;
            count = face->face->num_faces;
            // The visitor may have moved the face out before returning true, so it is not touched
            // after this call.
            if (visit (face))
                return;
        }
    }
}

juce::Typeface::Ptr FontFaceTypeface::findInstalled (const juce::String& family, const juce::String& style)
{
    juce::Typeface::Ptr found;
    forEachCollectionFace ([&] (std::unique_ptr<Face>& candidate) {
        const auto* f = candidate->face;
        // Names must match exactly, including case. Bitmap-only faces are passed over because
        // glyphs are read as outlines.
        if (juce::String::fromUTF8 (f->family_name) != family || juce::String::fromUTF8 (f->style_name) != style
            || (f->face_flags & FT_FACE_FLAG_SCALABLE) == 0)
            return false;
        found = new FontFaceTypeface (std::move (candidate));
        return true;
    });
    return found;
}

juce::StringArray FontFaceTypeface::findInstalledFamilies()
{
    juce::StringArray families;
    forEachCollectionFace ([&] (std::unique_ptr<Face>& candidate) {
        families.addIfNotAlreadyThere (juce::String::fromUTF8 (candidate->face->family_name));
        return false;
    });
    return families;
}

bool FontFaceTypeface::loadGlyphIfPossible (juce::juce_wchar character)
{
    auto* f = face->face;
    const auto glyphIndex = FT_Get_Char_Index (f, (FT_ULong) character);
    if (glyphIndex == 0)
        return false; // the face lacks it: no box in its place

    // Without scaling, FreeType gives coordinates and metrics in font units, so no size has to be
    // set on the face first.
    if (FT_Load_Glyph (f, glyphIndex, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0
        || f->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;

    const auto scale = 1.0f / (float) (f->ascender - f->descender);
    juce::Path path;
    PathBuilder builder { path, scale };
    FT_Outline_Funcs funcs {};
    funcs.move_to = &PathBuilder::moveTo;
    funcs.line_to = &PathBuilder::lineTo;
    funcs.conic_to = &PathBuilder::conicTo;
    funcs.cubic_to = &PathBuilder::cubicTo;
    if (FT_Outline_Decompose (&f->glyph->outline, &funcs, &builder) != 0)
        return false;
    if (builder.open)
        path.closeSubPath();

    // An advance of 500 units in a font 1000 units high is stored as 0.5.
    addGlyph (character, path, (float) f->glyph->metrics.horiAdvance * scale);
    return true;
}
