import {
  formatBytes,
  formatDateTime,
  formatDriveSize,
  formatFreedSize,
  formatLastChecked,
} from "./format";

describe("size formatters", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    // The unit is chosen before rounding.
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [3_145_728, "3.0 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
    [1_099_511_627_776, "1024.00 GB"],
    // Quotients by powers of two are exact, so these are true ties: they
    // round up, not to even.
    [1280, "1.3 KB"],
    [2304, "2.3 KB"],
    [1_073_741_824 * 1.125, "1.13 GB"],
  ])("formatBytes(%d) is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, "0 MB"],
    [524_288, "1 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [500_107_862_016, "465.8 GB"],
    [1_073_741_824 * 1.25, "1.3 GB"],
  ])("formatDriveSize(%d) is %s", (bytes, text) => {
    expect(formatDriveSize(bytes)).toBe(text);
  });

  it.each([
    [0, "0 KB"],
    [511, "0 KB"],
    [512, "1 KB"],
    [2560, "3 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_368_709_120, "5120.0 MB"],
  ])("formatFreedSize(%d) is %s", (bytes, text) => {
    expect(formatFreedSize(bytes)).toBe(text);
  });
});

describe("date formatters", () => {
  const when = "2025-01-31T09:05:00.000Z";
  const local = new Date(when).toLocaleString();

  it.each([
    [null, "Never"],
    [undefined, "Never"],
    ["", "Never"],
    [when, local],
    ["no date", "Invalid Date"],
  ])("formatDateTime(%s) is %s", (value, text) => {
    expect(formatDateTime(value)).toBe(text);
  });

  it("formatDateTime shows the value itself when the conversion throws", () => {
    const spy = vi.spyOn(Date.prototype, "toLocaleString").mockImplementation(() => {
      throw new RangeError("bad locale");
    });
    try {
      expect(formatDateTime(when)).toBe(when);
    } finally {
      spy.mockRestore();
    }
  });

  it.each([
    [null, "Not checked yet"],
    [undefined, "Not checked yet"],
    ["", "Not checked yet"],
    ["no date", "Not checked yet"],
    [when, local],
  ])("formatLastChecked(%s) is %s", (value, text) => {
    expect(formatLastChecked(value)).toBe(text);
  });
});
