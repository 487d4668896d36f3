// Stands in the banner's place until the update flow arrives.
export function UpdateBanner() {
  return null;
}
