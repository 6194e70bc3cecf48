// Requests: a server that listens beyond loopback needs the page's token on all of them.
const token = new URLSearchParams(location.search).get("token");

export function withToken(path) {
  if (!token) return path;
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}
