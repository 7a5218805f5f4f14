// Frame composition limits and costs: canvases the file cannot justify,
// loading every frame of a stream in turn, decoding in place, and the
// writer's output as seen by giflib.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/raster/giffilter.h"
#include "codecs/raster/giflzw.h"
#include "front/deroririo.h"
#include "front/derorirmio.h"
#include "front/iegifcompose.h"
#include "rasterhelpers.h"
#include "record/iefiletypes.h"
#include "record/ioparams.h"

using namespace rastertest;

namespace {

void Add16(std::vector<uint8_t>& v, int x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// A frame of a hand-built GIF: its rectangle and disposal; its data is a
// pattern coded by our LZW coder, or RawData as it stands.
struct TFrameSpec {
  int X, Y, W, H;
  int Action = 0;
  std::vector<uint8_t> RawData = {};  // code-size byte, sub-blocks and terminator
};

// A GIF with a 4-entry global table (black, red, lime, blue).
std::vector<uint8_t> BuildGif(int ScreenW, int ScreenH, const std::vector<TFrameSpec>& Frames) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  Add16(g, ScreenW);
  Add16(g, ScreenH);
  g.insert(g.end(), {0x91, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  for (const TFrameSpec& f : Frames) {
    g.insert(g.end(), {0x21, 0xF9, 0x04, uint8_t(f.Action << 2), 0, 0, 0, 0});
    g.push_back(0x2C);
    Add16(g, f.X);
    Add16(g, f.Y);
    Add16(g, f.W);
    Add16(g, f.H);
    g.push_back(0);
    if (!f.RawData.empty()) {
      g.insert(g.end(), f.RawData.begin(), f.RawData.end());
    } else {
      std::vector<uint8_t> idx(size_t(f.W) * f.H);
      for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) idx[size_t(y) * f.W + x] = uint8_t(1 + (x + 2 * y) % 3);
      GifLzwCompressToBuffer(g, f.H, f.W, false, idx.data(), 2);
    }
  }
  g.push_back(0x3B);
  return g;
}

struct TLoaded {
  bool Ok = false;
  int W = 0, H = 0;
  TRgba Picture;
};

// The reason a composed load of frame Index fails (empty when it does not).
std::string ComposeReason(const std::vector<uint8_t>& Data, int Index) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  TDerorIrIO IO;
  IO.Params().SetImageIndex(Index);
  TSilentProgress pr;
  IEComposeGifFrame(IO, s, "", pr.Rec);
  return pr.Aborting ? pr.Rec.Reason : std::string();
}

TLoaded LoadFrame(const std::vector<uint8_t>& Data, int Index, bool Raw = false) {
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  TDerorIrIO IO;
  IO.Params().SetImageIndex(Index);
  IO.Params().GIF_RAWLoad = Raw;
  TLoaded L;
  L.Ok = IO.LoadFromStream(s, ftGIF) && !IO.Aborting();
  L.W = IO.GetIEBitmap()->Width();
  L.H = IO.GetIEBitmap()->Height();
  if (L.Ok) L.Picture = FromBitmap(*IO.GetIEBitmap());
  return L;
}

// A stream over another that counts the bytes read through it.
class TCountingStream : public TStream {
public:
  explicit TCountingStream(TStream& In) : fIn(In) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = fIn.Read(Buffer, Count);
    BytesRead += std::max<int64_t>(n, 0);
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override { return fIn.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fIn.Seek(Offset, Origin); }
  int64_t Size() override { return fIn.Size(); }
  int64_t BytesRead = 0;

private:
  TStream& fIn;
};

// A 99-byte file found by the fuzzer: a 8448x24889 screen with a 4x4 and a
// 1x20578 frame.
const uint8_t kFuzzScreen[] = {
    0x47, 0x49, 0x46, 0x38, 0x01, 0x00, 0x00, 0x21, 0x39, 0x61, 0x04, 0x00, 0x04, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53,
    0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x04, 0x00, 0x00, 0x02, 0x04, 0x84, 0x8f, 0x09, 0x05, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x62, 0x50, 0x00, 0x0c, 0x31, 0x0e, 0x00, 0x00, 0x00, 0x02, 0x04, 0x84, 0x8f,
    0x09, 0x05, 0x00, 0x3b};

}  // namespace

TEST(GifCompose, CanvasIsBoundedByWhatTheFramesCover) {
  IEClearGifScanCache();
  // Data far too short for its frame: the reader refuses the frame.
  const std::vector<uint8_t> shortData = {2, 4, 0x84, 0x8f, 0x09, 0x05, 0};
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Gif;
    int Index;
    bool Ok;
    int W, H;            // canvas expected
    const char* Reason = nullptr;  // of a failure
  };
  const TCase cases[] = {
      // Under the limit the screen is kept as it stands, however empty.
      {"screen under the limit", BuildGif(2000, 1000, {{0, 0, 10, 10}, {5, 5, 10, 10, 2}}), 1, true, 2000, 1000},
      // Above it, the screen is cut to the frames' bounding box.
      {"huge screen, small frames", BuildGif(22102, 22102, {{0, 0, 4, 4}, {0, 0, 4, 4, 1}}), 1, true, 4, 4},
      {"huge screen, frames at an offset", BuildGif(5000, 5000, {{0, 0, 300, 200}, {290, 190, 10, 10}}), 1, true, 300,
       200},
      {"frame higher than the cut screen", BuildGif(20000, 1000, {{0, 0, 5, 3000}, {0, 0, 3, 9, 3}}), 1, true, 5, 3000},
      // A refused frame does not widen the box; its load fails.
      {"huge frame without data, frame 0",
       BuildGif(35466, 11914, {{0, 0, 4, 4}, {0, 0, 35332, 11914, 2, shortData}}), 0, true, 4, 4},
      {"huge frame without data, frame 1",
       BuildGif(35466, 11914, {{0, 0, 4, 4}, {0, 0, 35332, 11914, 2, shortData}}), 1, false, 0, 0,
       "GIF: header claims 35332 x 11914 pixels (401.4 MB) from 4 bytes of LZW data"},
      // Frames far apart: a box of 4G pixels that two pixels cannot paint.
      {"frames far apart", BuildGif(65535, 65535, {{0, 0, 1, 1}, {65534, 65534, 1, 1}}), 1, false, 0, 0,
       "GIF: header claims 65535 x 65535 pixels (4.0 GB) from"},
      {"fuzzer file, frame 0", std::vector<uint8_t>(std::begin(kFuzzScreen), std::end(kFuzzScreen)), 0, true, 4, 20578},
      {"fuzzer file, frame 1", std::vector<uint8_t>(std::begin(kFuzzScreen), std::end(kFuzzScreen)), 1, false, 0, 0,
       "GIF: frame 1: LZW code size 12 is not valid"},
  };
  for (const TCase& c : cases) {
    const TLoaded L = LoadFrame(c.Gif, c.Index);
    EXPECT_EQ(L.Ok, c.Ok) << c.Name;
    if (!c.Ok) {
      IEClearGifScanCache();
      const std::string why = ComposeReason(c.Gif, c.Index);
      EXPECT_NE(why.find(c.Reason), std::string::npos) << c.Name << ": " << why;
      continue;
    }
    EXPECT_EQ(L.W, c.W) << c.Name;
    EXPECT_EQ(L.H, c.H) << c.Name;
    // The last frame drawn is in place at its position.
    const TLoaded raw = LoadFrame(c.Gif, c.Index, true);
    ASSERT_TRUE(raw.Ok) << c.Name;
    TIOParams p;
    {
      TIEMemStream s(c.Gif.data(), int64_t(c.Gif.size()));
      TIEBitmap b;
      int32_t n = 0;
      TSilentProgress pr;
      TIEMaskPtr mask;
      p.SetImageIndex(c.Index);
      ReadGifStream(s, b, n, p, pr.Rec, true, mask, true);
    }
    for (int y = 0; y < std::min(raw.H, 50); ++y)
      for (int x = 0; x < std::min(raw.W, 50); ++x) {
        const int cx = p.GIF_XPos + x, cy = p.GIF_YPos + y;
        if (cx >= L.W || cy >= L.H) continue;
        ASSERT_EQ(std::memcmp(L.Picture.At(cx, cy), raw.Picture.At(x, y), 3), 0) << c.Name << " at " << x << "," << y;
      }
  }
}

// A container keeps every frame at the canvas size. A canvas small enough to
// pass without data is not kept hundreds of times over from a few bytes of
// frames (a fuzz find: a 268-byte file held five 65531 x 253 canvases, a
// 5 KB one of 200 frames took 85 s and 3.7 GB); a few frames on a screen
// they hardly cover still load as they are.
TEST(GifCompose, AContainerWeighsEveryFrameItKeeps) {
  const auto Frames = [](int N, int W, int H) {
    std::vector<TFrameSpec> f;
    for (int i = 0; i < N; ++i) f.push_back({i % 50, 0, W, H});
    return f;
  };
  const struct {
    const char* Name;
    std::vector<uint8_t> Gif;
    int Count;           // frames kept, 0 for a refusal
    const char* Reason;  // of a refusal
  } cases[] = {
      {"200 dots on a 4000 x 4000 screen", BuildGif(4000, 4000, Frames(200, 1, 1)), 0,
       "GIF: 200 frames of 4000 x 4000 pixels (3.0 GB) from"},
      {"3 frames on a 2000 x 1000 screen", BuildGif(2000, 1000, Frames(3, 10, 10)), 3, nullptr},
      {"40 full frames of 300 x 200", BuildGif(300, 200, Frames(40, 300, 200)), 40, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIEMemStream s(c.Gif.data(), int64_t(c.Gif.size()));
    TDerorIrMIO m;
    const bool ok = m.LoadFromStream(s, ftGIF);
    EXPECT_EQ(ok, c.Count > 0) << m.LastError();
    EXPECT_EQ(m.IEMBitmap()->Count(), c.Count);
    if (c.Reason != nullptr) {
      EXPECT_NE(m.LastError().find(c.Reason), std::string::npos) << m.LastError();
    }
  }
}

TEST(GifCompose, LoadingEveryFrameOfAStreamReadsItAboutOnce) {
  // 120 noisy frames (about 1 KB of data each) with all disposal methods and
  // transparency. Loading frame 0, 1, 2, ... from one stream, composed or
  // raw, reads the stream about once: the walk over its blocks and the
  // composite are kept between the loads (before, every load walked the whole
  // stream and composed frames 0..N again).
  IEClearGifScanCache();
  const int n = 120;
  TMemoryStream gif;
  for (int i = 0; i < n; ++i) {
    TIEBitmap b;
    b.Allocate(40, 30, ie24RGB);
    TRandom rnd(uint32_t(i + 1));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const uint32_t r = rnd.Next();
        b.GetScanLine(y)[3 * x] = uint8_t(r & 0xE0);
        b.GetScanLine(y)[3 * x + 1] = uint8_t((r >> 8) & 0xE0);
        b.GetScanLine(y)[3 * x + 2] = uint8_t((r >> 16) & 0xC0);
      }
    if (i % 3 == 1) b.AlphaChannel()->GetScanLine(2)[5] = 0;
    TIOParams p;
    p.GIF_XPos = (i * 7) % 30;
    p.GIF_YPos = (i * 5) % 20;
    p.GIF_Action = TIEGIFAction(i % 4);
    p.SetImageIndex(i);
    TSilentProgress pr;
    gif.SetPosition(0);
    if (i == 0)
      WriteGifStream(gif, b, p, pr.Rec);
    else
      ASSERT_EQ(InsertGifStream(gif, b, p, pr.Rec), i + 1);
  }
  const std::vector<uint8_t> data = gif.Bytes();
  const int64_t size = int64_t(data.size());
  ASSERT_GT(size, n * 800);

  for (bool raw : {false, true}) {
    TIEMemStream mem(data.data(), size);
    TCountingStream counted(mem);
    TDerorIrIO IO;
    IO.Params().GIF_RAWLoad = raw;
    std::vector<TRgba> pictures;
    for (int i = 0; i < n; ++i) {
      IO.Params().SetImageIndex(i);
      counted.SetPosition(0);
      ASSERT_TRUE(IO.LoadFromStream(counted, ftGIF)) << "frame " << i;
      pictures.push_back(FromBitmap(*IO.GetIEBitmap()));
    }
    // One walk over the stream, each frame's own data, and a few kilobytes
    // per load to recognise the stream.
    EXPECT_LE(counted.BytesRead, 3 * size + n * 8192) << (raw ? "raw" : "composed");
    // The same pictures as loads of single frames on their own.
    for (int i : {0, 1, 2, 3, 4, 5, 61, 118, 119}) {
      IEClearGifScanCache();
      const TLoaded one = LoadFrame(data, i, raw);
      ASSERT_TRUE(one.Ok);
      EXPECT_TRUE(SamePicture(one.Picture, pictures[size_t(i)])) << (raw ? "raw " : "") << "frame " << i;
    }
    // A jump back composes from frame 0 again.
    IO.Params().SetImageIndex(4);
    counted.SetPosition(0);
    ASSERT_TRUE(IO.LoadFromStream(counted, ftGIF));
    EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), pictures[4]));
  }

  // The same stream object holding another GIF: not taken for the first.
  TMemoryStream other;
  other.Bytes() = BuildGif(60, 40, {{0, 0, 60, 40}, {10, 10, 5, 5}, {20, 20, 5, 5}});
  TDerorIrIO IO;
  for (int i = 0; i < 2; ++i) {
    IO.Params().SetImageIndex(i);
    other.SetPosition(0);
    ASSERT_TRUE(IO.LoadFromStream(other, ftGIF));
  }
  const TIEBitmap* before = IO.GetIEBitmap();
  EXPECT_EQ(before->Width(), 60);
  other.Bytes() = BuildGif(50, 30, {{0, 0, 50, 30}, {1, 1, 5, 5}, {2, 2, 7, 7}});
  IO.Params().SetImageIndex(2);
  other.SetPosition(0);
  ASSERT_TRUE(IO.LoadFromStream(other, ftGIF));
  EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), LoadFrame(other.Bytes(), 2).Picture));
}

TEST(GifCompose, FramesAreDecodedInPlace) {
  // A single-frame GIF, and a composed frame loaded outside Seek, go straight
  // into the target: a target already of that size keeps its pixel memory
  // (no second full-size image is made and copied).
  lmrtest::TempDir dir;
  TIEBitmap src;
  src.Allocate(37, 23, ie24RGB);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) {
      uint8_t* p = src.GetScanLine(y) + 3 * x;
      p[0] = uint8_t(x % 4 * 60);
      p[1] = uint8_t(y % 3 * 100);
      p[2] = uint8_t((x + y) % 4 * 60);
    }
  TIOParams wp;
  TMemoryStream single;
  TSilentProgress pr;
  WriteGifStream(single, src, wp, pr.Rec);
  ASSERT_FALSE(pr.Aborting);

  TIEBitmap target;
  target.Allocate(37, 23, ie24RGB);
  const uint8_t* memory = target.Bits();
  TDerorIrIO IO(&target);
  single.SetPosition(0);
  ASSERT_TRUE(IO.LoadFromStream(single, ftGIF));
  EXPECT_EQ(target.Bits(), memory);
  EXPECT_TRUE(SamePicture(FromBitmap(target), FromBitmap(src)));

  // A frame that cannot be decoded leaves the target as it was.
  std::vector<uint8_t> broken = single.Bytes();
  TGifScan scan;
  {
    TIEMemStream s(broken.data(), int64_t(broken.size()));
    TSilentProgress pr;
    ASSERT_TRUE(GifScanStream(s, scan, pr.Rec));
  }
  broken[size_t(scan.Frames[0].DataPos)] = 12;  // an invalid LZW code size
  TIEMemStream bs(broken.data(), int64_t(broken.size()));
  EXPECT_FALSE(IO.LoadFromStream(bs, ftGIF));
  EXPECT_EQ(target.Bits(), memory);
  EXPECT_TRUE(SamePicture(FromBitmap(target), FromBitmap(src)));

  // Frame 2 of an animation loaded from a file (not stepping): composed in
  // the target itself.
  const std::string f = dir.file("a.gif");
  lmrtest::WriteFileBytes(f, BuildGif(60, 40, {{0, 0, 60, 40}, {10, 10, 5, 5, 2}, {20, 20, 5, 5}}));
  TIEBitmap composed;
  composed.Allocate(60, 40, ie24RGB);
  const uint8_t* cm = composed.Bits();
  TDerorIrIO CIO(&composed);
  CIO.Params().SetImageIndex(2);
  ASSERT_TRUE(CIO.LoadFromFile(f, true));
  EXPECT_EQ(composed.Bits(), cm);
  TDerorIrIO fresh;
  fresh.Params().SetImageIndex(2);
  ASSERT_TRUE(fresh.LoadFromFile(f, true));
  EXPECT_TRUE(SamePicture(FromBitmap(composed), FromBitmap(*fresh.GetIEBitmap())));
  // Frame 1's rectangle went back to the background: transparent.
  EXPECT_EQ(composed.GetAlphaChannel()->GetScanLine(12)[12], 0);
}

TEST(GifWrite, NoCommentTextNoCommentExtension) {
  // giflib's readers fail on a comment extension without sub-blocks; a GIF
  // written without comment text (none, or only empty lines) has none, and
  // giftext reads it. With text the extension is there.
  lmrtest::TempDir dir;
  TIEBitmap b;
  b.Allocate(9, 7, ie24RGB);
  b.Fill(128);
  for (int lines : {0, 1, 2}) {
    TIOParams p;
    for (int i = 0; i < lines; ++i) p.GIF_Comments.Add(lines == 2 && i == 1 ? "note" : "");
    TMemoryStream s;
    TSilentProgress pr;
    WriteGifStream(s, b, p, pr.Rec);
    ASSERT_FALSE(pr.Aborting);
    const std::string f = dir.file("c" + std::to_string(lines) + ".gif");
    lmrtest::WriteFileBytes(f, s.Bytes());
    const lmrtest::ToolResult r = lmrtest::RunTool("giftext", {f});
    EXPECT_EQ(r.exitCode, 0) << lines << " lines: " << r.err;
    EXPECT_EQ(r.out.find("GIF89 comment") != std::string::npos, lines == 2) << r.out;
    TIOParams back;
    TIEMemStream m(s.Memory(), s.Size());
    TIEBitmap bb;
    int32_t n = 0;
    TIEMaskPtr mask;
    ReadGifStream(m, bb, n, back, pr.Rec, false, mask, false);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(back.GIF_Comments.Count(), lines == 2 ? 1 : 0);
  }
}

TEST(GifCompose, StreamStepsThroughTheCorpusLikeCoalesce) {
  // Every frame of the corpus's animations loaded in turn from one stream
  // (continuing from the kept composite) matches `convert -coalesce`.
  IEClearGifScanCache();
  for (const char* name : {"chi.gif", "dispose_bgnd.gif", "dispose_none.gif", "dispose_prev.gif"}) {
    const std::string f = lmrtest::CorpusPath(std::string("pillow/") + name);
    const std::vector<uint8_t> data = lmrtest::ReadFileBytes(f);
    lmrtest::TempDir dir;
    const std::string pattern = dir.file("co-%d.png");
    lmrtest::RunToolOk("convert", {f, "-coalesce", pattern});
    TIEMemStream s(data.data(), int64_t(data.size()));
    TDerorIrIO IO;
    int count = 1;
    std::vector<TRgba> pictures;
    for (int i = 0; i < count; ++i) {
      IO.Params().SetImageIndex(i);
      s.SetPosition(0);
      ASSERT_TRUE(IO.LoadFromStream(s, ftGIF)) << name << " frame " << i;
      count = IO.Params().ImageCount();
      pictures.push_back(FromBitmap(*IO.GetIEBitmap()));
    }
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back(dir.file("co-" + std::to_string(i) + ".png"));
    auto expected = PilDecode(files);
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(SamePicture(pictures[size_t(i)], expected[files[size_t(i)]])) << name << " frame " << i;
    EXPECT_GT(count, 1) << name;
  }
}

TEST(GifCompose, ASingleFrameIsShownAsItsOwnRectangle) {
  // A 50 x 50 frame at 25,0 of a 75 x 50 screen: one frame is not composed;
  // it is shown as decoded, as ImageMagick reads frame 0, with its place on
  // the screen in the parameters (an animation is shown on its screen).
  const std::string f = lmrtest::FixturePath("raster/gif-first-frame-smaller-than-screen.gif");
  const std::vector<uint8_t> data = lmrtest::ReadFileBytes(f);
  TIEMemStream s(data.data(), int64_t(data.size()));
  TDerorIrIO IO;
  ASSERT_TRUE(IO.LoadFromStream(s, ftGIF)) << IO.LastError();
  const TIOParams& P = IO.Params();
  EXPECT_EQ(P.ImageCount(), 1);
  EXPECT_EQ(P.GIF_XPos, 25);
  EXPECT_EQ(P.GIF_YPos, 0);
  EXPECT_EQ(P.GIF_WinWidth, 75);
  EXPECT_EQ(P.GIF_WinHeight, 50);
  lmrtest::TempDir dir;
  const std::string ref = dir.file("frame0.png");
  lmrtest::RunToolOk("/usr/bin/convert", {f + "[0]", ref});
  EXPECT_TRUE(SamePicture(FromBitmap(*IO.GetIEBitmap()), PilDecodeOne(ref)));
}
