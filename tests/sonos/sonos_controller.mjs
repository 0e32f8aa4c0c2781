// A Sonos controller nobody here wrote, @svrooij/sonos, drives the household from the
// program's side: discovery, topology, join and leave, volumes, tone, a queue batch
// played, seek, transport and track information, and the events it subscribes to.
// Prints one JSON line per step; SONOS_LISTENER_HOST names where events are to come.
//
//   node sonos_controller.mjs MEDIA_BASE_URL
import { createRequire } from "node:module";

const require = createRequire(new URL("../e2e/package.json", import.meta.url));
const { SonosManager, SonosDeviceDiscovery } = require("@svrooij/sonos");

const [media] = process.argv.slice(2);
const say = (step, values = {}) => console.log(JSON.stringify({ step, ...values }));
const fail = (err) => {
  say("error", { message: String(err && err.message ? err.message : err), stack: err && err.stack });
  process.exit(1);
};
setTimeout(() => fail("timed out"), 60000).unref();
process.on("unhandledRejection", fail);

// Resolves once `ok` holds for something pushed into `list`, false after 8 s.
const waiters = [];
const pushTo = (list, value) => {
  list.push(value);
  for (const w of waiters.splice(0)) if (w.ok()) w.resolve(true); else waiters.push(w);
};
const until = (ok) =>
  new Promise((resolve) => {
    if (ok()) return resolve(true);
    waiters.push({ ok, resolve });
    setTimeout(() => resolve(false), 8000);
  });
const escapeXml = (s) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const didl = (id, title, uri) =>
  '<DIDL-Lite xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" ' +
  'xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/">' +
  `<item id="${id}" parentID="-1" restricted="true"><dc:title>${title}</dc:title>` +
  "<upnp:class>object.item.audioItem.musicTrack</upnp:class>" +
  `<res protocolInfo="http-get:*:audio/mpeg:*" duration="0:00:30">${uri}</res></item></DIDL-Lite>`;

try {
  const found = await new SonosDeviceDiscovery().SearchOne(10);
  say("discovered", { host: found.host, model: found.model });

  const manager = new SonosManager();
  await manager.InitializeFromDevice(found.host);
  const byName = (name) => manager.Devices.find((d) => d.Name === name);
  say("topology", {
    rooms: manager.Devices.map((d) => ({ name: d.Name, uuid: d.Uuid, host: d.Host })),
  });
  const salon = byName("Salon");
  const cuisine = byName("Cuisine");

  // The topology as the household pushes it.
  const topologies = [];
  manager.zoneService.Events.on("serviceEvent", (data) => {
    if (Array.isArray(data.ZoneGroupState))
      pushTo(topologies, data.ZoneGroupState.map((g) => g.members.map((m) => m.name).sort()));
  });
  const grouped = (n) => () =>
    topologies.length > 0 && topologies[topologies.length - 1].some((g) => g.length === n);

  // The room's events: transport and rendering.
  const states = [];
  const volumes = [];
  const rendering = [];
  const transport = [];
  salon.Events.on("transportState", (s) => pushTo(states, s));
  salon.Events.on("volume", (v) => pushTo(volumes, v));
  salon.Events.on("renderingcontrol", (d) => pushTo(rendering, d));
  salon.Events.on("avtransport", (d) => pushTo(transport, d));
  const firstEvents = await until(() => rendering.length > 0 && transport.length > 0);
  say("subscribed", { heard: firstEvents, volume: volumes[volumes.length - 1] });

  const joined = await cuisine.JoinGroup("Salon");
  const heardJoin = await until(grouped(2));
  const afterJoin = await salon.ZoneGroupTopologyService.GetParsedZoneGroupState();
  say("joined", {
    answer: joined,
    heard: heardJoin,
    group: afterJoin.find((g) => g.coordinator.uuid === salon.Uuid).members.map((m) => m.name).sort(),
  });
  await salon.GroupRenderingControlService.SetGroupVolume({ InstanceID: 0, DesiredVolume: 40 });
  const group = await salon.GroupRenderingControlService.GetGroupVolume({ InstanceID: 0 });
  say("group volume", { volume: group.CurrentVolume });

  const left = await cuisine.AVTransportService.BecomeCoordinatorOfStandaloneGroup({ InstanceID: 0 });
  const heardLeave = await until(() => grouped(1)() && !grouped(2)());
  const afterLeave = await salon.ZoneGroupTopologyService.GetParsedZoneGroupState();
  say("left", { answer: left, heard: heardLeave, groups: afterLeave.length });

  await salon.SetVolume(30);
  const volume = await salon.RenderingControlService.GetVolume({ InstanceID: 0, Channel: "Master" });
  // The library drops an event that repeats the volume it just set: the raw one counts.
  const heardVolume = await until(() => rendering.some((d) => d.Volume && d.Volume.Master === 30));
  say("volume", { volume: volume.CurrentVolume, heard: heardVolume });

  await salon.RenderingControlService.SetBass({ InstanceID: 0, DesiredBass: 3 });
  await salon.RenderingControlService.SetTreble({ InstanceID: 0, DesiredTreble: -2 });
  await salon.RenderingControlService.SetLoudness({ InstanceID: 0, Channel: "Master", DesiredLoudness: false });
  const bass = await salon.RenderingControlService.GetBass({ InstanceID: 0 });
  const treble = await salon.RenderingControlService.GetTreble({ InstanceID: 0 });
  const loudness = await salon.RenderingControlService.GetLoudness({ InstanceID: 0, Channel: "Master" });
  const heardTone = await until(() =>
    rendering.some((d) => d.Bass === 3 && d.Treble === -2),
  );
  say("tone", {
    bass: bass.CurrentBass,
    treble: treble.CurrentTreble,
    loudness: loudness.CurrentLoudness,
    heard: heardTone,
  });

  await salon.AVTransportService.RemoveAllTracksFromQueue({ InstanceID: 0 });
  const uris = [`${media}/1.mp3`, `${media}/2.mp3`];
  const queued = await salon.AVTransportService.AddMultipleURIsToQueue({
    InstanceID: 0,
    UpdateID: 0,
    NumberOfURIs: uris.length,
    EnqueuedURIs: uris.map(escapeXml).join(" "),
    // The library sends a text as it is: the documents go escaped.
    EnqueuedURIsMetaData: escapeXml(
      [didl("1", "Un", uris[0]), didl("2", "Deux", uris[1])].join(" "),
    ),
    ContainerURI: "",
    ContainerMetaData: "",
    DesiredFirstTrackNumberEnqueued: 0,
    EnqueueAsNext: false,
  });
  say("queued", queued);

  await salon.SwitchToQueue();
  await salon.SeekTrack(2);
  await salon.Play();
  const playing = await until(() => states.includes("PLAYING"));
  await salon.SeekPosition("0:00:05");
  const info = await salon.AVTransportService.GetTransportInfo({ InstanceID: 0 });
  const position = await salon.AVTransportService.GetPositionInfo({ InstanceID: 0 });
  const mediaInfo = await salon.AVTransportService.GetMediaInfo({ InstanceID: 0 });
  const lastTransport = transport[transport.length - 1] || {};
  say("playing", {
    heard: playing,
    state: info.CurrentTransportState,
    track: position.Track,
    uri: position.TrackURI,
    title: position.TrackMetaData && position.TrackMetaData.Title,
    duration: position.TrackDuration,
    rel: position.RelTime,
    tracks: mediaInfo.NrTracks,
    current: mediaInfo.CurrentURI,
    medium: mediaInfo.PlayMedium,
    eventTrack: lastTransport.CurrentTrackURI,
    eventTitle: lastTransport.CurrentTrackMetaData && lastTransport.CurrentTrackMetaData.Title,
    eventTracks: lastTransport.NumberOfTracks,
  });

  await salon.Pause();
  say("paused", { heard: await until(() => states[states.length - 1] === "PAUSED_PLAYBACK") });

  salon.CancelEvents();
  manager.CancelSubscription();
  await new Promise((r) => setTimeout(r, 300));
  process.exit(0);
} catch (err) {
  fail(err);
}
