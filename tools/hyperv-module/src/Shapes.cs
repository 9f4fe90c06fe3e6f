// Turns host file entries into the objects the cmdlets write: an instance of the real type when
// every value fits its property, else a look-alike that keeps the type's name and property order
// and the host's odd value, so that a test's deliberately wrong value still reaches the formatter.
using System;
using System.Collections.Generic;
using System.Management.Automation;
using System.Reflection;
using System.Text.Json;
using System.Text.Json.Nodes;

namespace Tessivar.HyperV;

internal static class Shapes
{
    // `values` gives each property's value by name (the host's member, or a default the cmdlet
    // supplies); `extras` are further members, added after the type's own properties.
    public static PSObject Build<T>(IReadOnlyDictionary<string, JsonNode?> values,
                                    IEnumerable<KeyValuePair<string, JsonNode?>> extras)
        where T : new()
    {
        PropertyInfo[] props = typeof(T).GetProperties(BindingFlags.Public | BindingFlags.Instance);
        var typed = new T();
        bool fits = true;
        foreach (PropertyInfo p in props)
        {
            if (!values.TryGetValue(p.Name, out JsonNode? node)) continue;
            if (TryConvert(node, p.PropertyType, out object? v))
            {
                p.SetValue(typed, v);
            }
            else
            {
                fits = false;
                break;
            }
        }
        PSObject result;
        if (fits)
        {
            result = PSObject.AsPSObject(typed);
        }
        else
        {
            result = new PSObject();
            foreach (PropertyInfo p in props)
            {
                object? v = values.TryGetValue(p.Name, out JsonNode? node)
                    ? (TryConvert(node, p.PropertyType, out object? c) ? c : HostFile.Plain(node))
                    : p.GetValue(new T());
                result.Properties.Add(new PSNoteProperty(p.Name, v));
            }
            result.TypeNames.Insert(0, typeof(T).FullName!);
        }
        foreach (KeyValuePair<string, JsonNode?> kv in extras)
        {
            if (result.Properties[kv.Key] == null)
            {
                result.Properties.Add(new PSNoteProperty(kv.Key, HostFile.Plain(kv.Value)));
            }
        }
        return result;
    }

    // A plain object of the given type name with the entry's members in file order.
    public static PSObject Plain(JsonObject entry, string typeName)
    {
        var o = new PSObject();
        foreach (KeyValuePair<string, JsonNode?> kv in entry)
        {
            if (o.Properties[kv.Key] == null) o.Properties.Add(new PSNoteProperty(kv.Key, HostFile.Plain(kv.Value)));
        }
        o.TypeNames.Insert(0, typeName);
        return o;
    }

    public static bool TryConvert(JsonNode? node, Type type, out object? value)
    {
        value = null;
        Type? inner = Nullable.GetUnderlyingType(type);
        if (node == null) return inner != null || !type.IsValueType;
        Type t = inner ?? type;
        if (t == typeof(object))
        {
            value = HostFile.Plain(node);
            return true;
        }
        if (t.IsArray)
        {
            if (node is not JsonArray a) return false;
            Type element = t.GetElementType()!;
            Array list = Array.CreateInstance(element, a.Count);
            for (int i = 0; i < a.Count; ++i)
            {
                if (!TryConvert(a[i], element, out object? item) || item == null) return false;
                list.SetValue(item, i);
            }
            value = list;
            return true;
        }
        if (node is not JsonValue v) return false;
        JsonValueKind kind = v.GetValueKind();
        if (t == typeof(string))
        {
            if (kind != JsonValueKind.String) return false;
            value = v.GetValue<string>();
            return true;
        }
        if (t == typeof(bool))
        {
            if (kind != JsonValueKind.True && kind != JsonValueKind.False) return false;
            value = kind == JsonValueKind.True;
            return true;
        }
        if (t == typeof(Guid))
        {
            if (kind != JsonValueKind.String || !Guid.TryParse(v.GetValue<string>(), out Guid g)) return false;
            value = g;
            return true;
        }
        if (kind != JsonValueKind.Number) return false;
        if (t.IsEnum)
        {
            if (!v.TryGetValue(out int n)) return false;
            value = Enum.ToObject(t, n);
            return true;
        }
        if (t == typeof(ulong) && v.TryGetValue(out ulong u64)) value = u64;
        else if (t == typeof(uint) && v.TryGetValue(out uint u32)) value = u32;
        else if (t == typeof(ushort) && v.TryGetValue(out ushort u16)) value = u16;
        else if (t == typeof(long) && v.TryGetValue(out long i64)) value = i64;
        else if (t == typeof(int) && v.TryGetValue(out int i32)) value = i32;
        return value != null;
    }

    // The entry's members by name (any letter case, the type's spelling), and the rest in order.
    public static (Dictionary<string, JsonNode?> values, List<KeyValuePair<string, JsonNode?>> extras)
        Split<T>(JsonObject entry, params string[] alsoModelled)
    {
        var values = new Dictionary<string, JsonNode?>(StringComparer.OrdinalIgnoreCase);
        var extras = new List<KeyValuePair<string, JsonNode?>>();
        var known = new HashSet<string>(StringComparer.OrdinalIgnoreCase);
        foreach (PropertyInfo p in typeof(T).GetProperties(BindingFlags.Public | BindingFlags.Instance))
        {
            known.Add(p.Name);
        }
        foreach (string m in alsoModelled) known.Add(m);
        foreach (KeyValuePair<string, JsonNode?> kv in entry)
        {
            if (known.Contains(kv.Key))
            {
                values.TryAdd(kv.Key, kv.Value);
            }
            else
            {
                extras.Add(kv);
            }
        }
        return (values, extras);
    }
}
