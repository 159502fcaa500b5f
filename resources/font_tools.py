"""What the font generators beside this file share: the tables every font of
ours carries once its glyphs and metrics are set (Debian's python3-fonttools)."""


def finish_font(fb, family, units_per_em, ascent, descent, path):
    """Names the Regular face of `family`, writes the vertical metrics and
    saves the font to `path` (without time stamps, so the bytes repeat)."""
    fb.setupHorizontalHeader(ascent=ascent, descent=-descent)
    fb.setupNameTable({"familyName": family, "styleName": "Regular",
                       "uniqueFontIdentifier": family + "-Regular-1", "fullName": family + " Regular",
                       "psName": family + "-Regular", "version": "Version 1.0"})
    fb.setupOS2(sTypoAscender=ascent, sTypoDescender=-descent, sTypoLineGap=0,
                usWinAscent=ascent, usWinDescent=descent)
    fb.setupPost()
    fb.setupHead(unitsPerEm=units_per_em, created=0, modified=0)
    fb.save(path)
